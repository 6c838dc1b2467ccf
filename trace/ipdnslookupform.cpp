/*
 * Drives the lookup and trace window. The two search buttons copy the typed text into the
 * IPDNSLookUp control, set its find flag, and read the result straight back into the matching box.
 * The control's signals for a failure become message boxes. The trace button runs TraceRT with the
 * button disabled.
 */
#include "ipdnslookupform.h"
#include "ui_ipdnslookupform.h"

#include "dialogs.h"
#include "echoservice.h"
#include "ipdnslookup.h"
#include "nameresolver.h"
#include "skin.h"

#include <QCloseEvent>
#include <QTextOption>

namespace rill {

const QString IPDnsLookUpForm::DefaultTitle = QStringLiteral("trace");

IPDnsLookUpForm::IPDnsLookUpForm(Dialogs &dialogs, NameResolver &resolver,
                                 EchoServiceFactory echoFactory, QWidget *parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::IPDnsLookUpForm>()),
      m_dialogs(dialogs),
      m_resolver(resolver),
      m_echoFactory(std::move(echoFactory)),
      m_lookup(new IPDNSLookUp(resolver, this))
{
    ui->setupUi(this);
    // A fixed tool window: no minimise or maximise button, not in the task bar. It is made tall
    // enough to show the trace section below the two lookups.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint);
    // The window is fixed at the size setupUi gave it, after the flags are set.
    setFixedSize(size());
    // The four text boxes take the button colour as their background, with black text, so they
    // read as display fields.
    for (QLineEdit *box : {ui->IPAddress, ui->DomainNameSearch, ui->DomainName, ui->IPSearch}) {
        QPalette colours = box->palette();
        colours.setColor(QPalette::Base, colours.color(QPalette::Button));
        colours.setColor(QPalette::Text, Qt::black);
        box->setPalette(colours);
    }

    connect(ui->SearchDomain, &QPushButton::clicked, this, &IPDnsLookUpForm::searchDomain);
    connect(ui->SearchIP, &QPushButton::clicked, this, &IPDnsLookUpForm::searchIP);
    connect(m_lookup, &IPDNSLookUp::LookupError, this, &IPDnsLookUpForm::showLookupError);
    connect(m_lookup, &IPDNSLookUp::NameNotFound, this, &IPDnsLookUpForm::showNameNotFound);
    connect(m_lookup, &IPDNSLookUp::AddressNotFound, this, &IPDnsLookUpForm::showAddressNotFound);
    connect(ui->command1, &QPushButton::clicked, this, &IPDnsLookUpForm::traceClicked);
    load();
}

IPDnsLookUpForm::~IPDnsLookUpForm() = default;

void IPDnsLookUpForm::load()
{
    applySkin(this);
    ui->Combo1->addItems({QStringLiteral("www.debian.org"), QStringLiteral("www.kernel.org"),
                          QStringLiteral("www.gnu.org")});
    ui->Combo1->setCurrentIndex(1);
    ui->Text1->clear();
    ui->text4->clear();
    setTabStops();
}

void IPDnsLookUpForm::setTabStops()
{
    // One dialog unit is a quarter of the average character width: at 8 pixels a unit is 2, so the
    // stops fall at 60, 108, 210 and 364 pixels.
    const qreal dialogUnit = ui->text4->fontMetrics().averageCharWidth() / 4.0;
    QList<QTextOption::Tab> tabs;
    for (const int stop : TabStops)
        tabs.append(QTextOption::Tab(stop * dialogUnit, QTextOption::LeftTab));
    QTextOption option = ui->text4->document()->defaultTextOption();
    option.setTabs(tabs);
    ui->text4->document()->setDefaultTextOption(option);
    ui->text4->viewport()->update();
}

void IPDnsLookUpForm::closeEvent(QCloseEvent *event)
{
    // A running trace stops at once and touches the window no more.
    m_closing = true;
    if (m_echo)
        m_echo->cancel();
    QWidget::closeEvent(event);
}

void IPDnsLookUpForm::searchDomain()
{
    m_lookup->setLookupAddress(ui->IPAddress->text());
    // The result is read right after the setter returns, which relies on the lookup having
    // finished by then; a failed lookup leaves the box empty.
    m_lookup->setFindName(true);
    ui->DomainNameSearch->setText(m_lookup->LookupName());
}

void IPDnsLookUpForm::searchIP()
{
    m_lookup->setLookupName(ui->DomainName->text());
    m_lookup->setFindAddress(true);
    ui->IPSearch->setText(m_lookup->LookupAddress());
}

void IPDnsLookUpForm::showLookupError(bool &flag, QString &message)
{
    // The control sets flag to true, so the message is shown unless a handler connected earlier
    // cleared it.
    if (flag)
        m_dialogs.message(Dialogs::Icon::None, DefaultTitle, message);
}

void IPDnsLookUpForm::showNameNotFound()
{
    m_dialogs.message(Dialogs::Icon::Information, DefaultTitle,
                      QStringLiteral("The Domain name for :") + ui->IPAddress->text()
                              + QStringLiteral(" does not exist "));
}

void IPDnsLookUpForm::showAddressNotFound()
{
    m_dialogs.message(Dialogs::Icon::Information, DefaultTitle,
                      QStringLiteral("The IP Address for :") + ui->DomainName->text()
                              + QStringLiteral(" does not exist "));
}

void IPDnsLookUpForm::traceClicked()
{
    // Disabling the button keeps a second trace from starting while TraceRT runs; it is not
    // re-enabled when the window closed during the trace.
    ui->command1->setEnabled(false);
    TraceRT();
    if (!m_closing)
        ui->command1->setEnabled(true);
}

} // namespace rill
