#include "ipdnslookupform.h"
#include "ui_ipdnslookupform.h"

#include "dialogs.h"
#include "escaping.h"
#include "hoplines.h"
#include "ipdnslookup.h"
#include "nameresolver.h"
#include "skin.h"
#include "statisticswindow.h"
#include "traceicon.h"
#include "tracemod.h"
#include "trafficsampler.h"
#include "windowaccessible.h"

#include <QCloseEvent>
#include <QShortcut>
#include <cmath>
#include <QTextOption>

namespace rill {

const QString IPDnsLookUpForm::DefaultTitle = QStringLiteral("trace");
IPDnsLookUpForm::IPDnsLookUpForm(Dialogs &dialogs, NameResolver &resolver,
                                 EchoServiceFactory echoFactory, QWidget *parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::IPDnsLookUpForm>()),
      m_dialogs(dialogs),
      m_lookup(new IPDNSLookUp(resolver, this)),
      m_session(new TraceSession(resolver, std::move(echoFactory),
                                 {[this] { return ui->Text1->text(); },
                                  [this] { return ui->Check1->isChecked(); }},
                                 this)),
      m_sampler(new TrafficSampler([this] { return m_session->figures(); }, this))
{
    installWindowAccessibility(staticMetaObject); // a window, not a filler, to screen readers
    ui->setupUi(this);
    // A fixed tool window: no minimise or maximise button, not in the task bar. It is made tall
    // enough to show the trace section below the two lookups. Qt lets a tool window's closing
    // pass unnoticed; this one is the program's only window, so closing it ends the program.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_QuitOnClose, true);
    setFixedSize(size());
    setWindowIcon(traceIcon());
    setFonts();
    // The target box's own line edit is a control of its own for a screen reader.
    ui->Combo1->lineEdit()->setAccessibleName(ui->Combo1->accessibleName());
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
    connect(m_lookup, &IPDNSLookUp::LookupComplete, this, &IPDnsLookUpForm::lookupComplete);
    connect(ui->command1, &QPushButton::clicked, this, &IPDnsLookUpForm::traceClicked);
    connect(m_session, &TraceSession::failed, this, &IPDnsLookUpForm::traceFailed);
    connect(m_session, &TraceSession::probing, this, &IPDnsLookUpForm::showProbing);
    connect(m_session, &TraceSession::hopAnswered, this,
            [this](int ttl, quint32 roundTripUs, const QString &address, const QString &name,
                   const QString &unreachableFlag) {
                WriteHopLine(ttl, roundTripUs / 1000, address, name, unreachableFlag);
            });
    connect(m_session, &TraceSession::hopTimedOut, this,
            [this](int ttl) { appendToDisplay(silentHopLine(ttl)); });
    connect(m_session, &TraceSession::finished, this, &IPDnsLookUpForm::traceFinished);
    new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_I), this, this, &IPDnsLookUpForm::showStatistics);
    load();
}

void IPDnsLookUpForm::showStatistics()
{
    if (!m_statistics) {
        m_statistics = new StatisticsWindow(QStringLiteral("trace"), *m_sampler, this);
        m_statistics->setWindowIcon(windowIcon());
        m_statistics->setWords([] {
            return StatisticsWindow::Words{{QStringLiteral("answer"), QStringLiteral("answers")},
                                           {QStringLiteral("probe"), QStringLiteral("probes")}};
        });
    }
    m_statistics->open();
}

// The statistics window reads the session (its figures, the client table): it goes first, as
// children go in the order they were made and the session was made before it.
IPDnsLookUpForm::~IPDnsLookUpForm()
{
    delete m_statistics;
}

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

// A layout file stores whole point sizes; the fractional ones are set here.
void IPDnsLookUpForm::setFonts()
{
    const QList<QPair<QWidget *, qreal>> sizes = {
            {ui->Label1, 9.75},     {ui->Label2, 9.75},   {ui->Label3, 9.75},
            {ui->Label4, 9.75},     {ui->SearchDomain, 9.75}, {ui->SearchIP, 9.75},
            {ui->Label7, 9.75},     {ui->IPAddress, 8.25}, {ui->DomainNameSearch, 8.25},
            {ui->DomainName, 8.25}, {ui->IPSearch, 8.25}, {ui->Label5, 8.25},
            {ui->Label6, 8.25},     {ui->Combo1, 8.25},   {ui->command1, 8.25},
            {ui->Text1, 8.25},      {ui->Check1, 8.25}};
    for (const auto &[widget, points] : sizes) {
        QFont font = widget->font();
        font.setPointSizeF(points);
        widget->setFont(font);
    }
}

void IPDnsLookUpForm::setTabStops(int nameStopDialogUnits)
{
    m_nameStop = nameStopDialogUnits;
    const qreal dialogUnit = ui->text4->fontMetrics().averageCharWidth() / 4.0;
    QList<QTextOption::Tab> tabs;
    for (const int stop : {TabStops[0], TabStops[1], TabStops[2], nameStopDialogUnits})
        tabs.append(QTextOption::Tab(stop * dialogUnit, QTextOption::LeftTab));
    QTextOption option = ui->text4->document()->defaultTextOption();
    option.setTabs(tabs);
    ui->text4->document()->setDefaultTextOption(option);
    ui->text4->viewport()->update();
}

// An address column as wide as the address and one character more; never narrower than it was.
void IPDnsLookUpForm::fitAddressColumn(const QString &address)
{
    const QFontMetrics metrics = ui->text4->fontMetrics();
    const qreal dialogUnit = metrics.averageCharWidth() / 4.0;
    const int needed = TabStops[2] + int(std::ceil(metrics.horizontalAdvance(address) / dialogUnit)) + 4;
    if (needed > m_nameStop)
        setTabStops(needed);
}

void IPDnsLookUpForm::closeEvent(QCloseEvent *event)
{
    // A running trace stops at once and touches the window no more.
    m_session->stop();
    if (m_tracing)
        endTrace();
    QWidget::closeEvent(event);
}

// The two lookups take turns: while one runs, both Search buttons wait, so each result box and
// message belongs to its own request.
void IPDnsLookUpForm::searchDomain()
{
    if (m_lookup->isBusy())
        return;
    m_lookup->setLookupAddress(ui->IPAddress->text());
    lookupStarted(m_lookup->setFindName(true), ui->DomainNameSearch);
}

void IPDnsLookUpForm::searchIP()
{
    if (m_lookup->isBusy())
        return;
    m_lookup->setLookupName(ui->DomainName->text());
    lookupStarted(m_lookup->setFindAddress(true), ui->IPSearch);
}

void IPDnsLookUpForm::lookupStarted(bool started, QLineEdit *resultBox)
{
    if (!started)
        return;
    m_lookupResultBox = resultBox;
    ui->SearchDomain->setEnabled(false);
    ui->SearchIP->setEnabled(false);
}

void IPDnsLookUpForm::lookupComplete()
{
    // A name from a local source may hold control characters: the box shows them escaped.
    m_lookupResultBox->setText(m_lookupResultBox == ui->IPSearch ? m_lookup->LookupAddress()
                                                                 : shownText(m_lookup->LookupName()));
    ui->SearchDomain->setEnabled(true);
    ui->SearchIP->setEnabled(true);
}

void IPDnsLookUpForm::showLookupError(bool &flag, QString &message)
{
    if (flag)
        m_dialogs.message(Dialogs::Icon::None, DefaultTitle, message);
}

// The messages name the text that was looked up, which the box may no longer hold.
void IPDnsLookUpForm::showNameNotFound()
{
    m_dialogs.message(Dialogs::Icon::Information, DefaultTitle,
                      IPDNSLookUp::nameNotFoundText(m_lookup->LookupAddress()));
}

void IPDnsLookUpForm::showAddressNotFound()
{
    m_dialogs.message(Dialogs::Icon::Information, DefaultTitle,
                      IPDNSLookUp::addressNotFoundText(m_lookup->LookupName()));
}

void IPDnsLookUpForm::presetTrace(const QString &target)
{
    ui->Combo1->setCurrentText(target);
    ui->command1->click();
}

void IPDnsLookUpForm::presetHopNames()
{
    ui->Check1->setChecked(true);
}

void IPDnsLookUpForm::presetLookup(const QString &text)
{
    if (isAddressText(text)) {
        ui->IPAddress->setText(text);
        ui->SearchDomain->click();
    } else {
        ui->DomainName->setText(text);
        ui->SearchIP->click();
    }
}

} // namespace rill
