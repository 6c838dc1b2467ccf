#include "defaultpayload.h"

namespace rill {

QByteArray defaultPayload()
{
    // Keyboard filler: letters, then letters with punctuation, then digits with hyphens,
    // then digits mixed with letters; 912 characters and a line break.
    return QByteArrayLiteral(
    "wjrsdfesplsduudgdusfgsrsgsjqujfqkflefdslouwiieqgkgdqpowiqdfpukwjousdwweoiddh"
    "odsqiqreaiekfoslqjgrrodkirhjuhuergjdkjggaokhqajuewjpsirrrrforsldlikfwsfajfea"
    "dlrjheeoffoiooqdjfwhokpalpejapqdhpekegpwglgrglpoeaahohleieedgfgolwloaoedfrlo"
    "kuwdrirdkkjajijoejjaafpjullahlqpgwhujseipupjjppaikajkjofswppofsglhsfpiadiwpp"
    "lhipopgphlijufriwdgudlqfjejhjigfrokgkuprwulewdeawiiarwpqpdfgfdhhskhjuhrjpowd"
    "hskudhadhdgdhfiawuhjspgfkhsklqqplqipkheahsaaplpogifuorpqlgwlwjb;off,ioa.ilk,"
    "rkh.bjg.lfa.kmc.piq,ugh.qya.cic,ems,bma.jju,hcs.qy/ev.wz.tm,yk.xp/-249208682"
    "889093100251678008374-07188181741433377617-4093192544992eti7eg9c8ag4wzu7u665"
    "qvuf4xq35l52t762q66f83iw41i5g247jt523i50636122h09730mie47c33i658mzp47cf6qww3"
    "xn05;83599012f6x46m7j052f71h3s485f5z17rz70yp1744gdtqqb83pjx7pa7pj2468u50d5x3"
    "18451j1h48r6iuo8vn47z8844d0142hnoh148w4pyvn7ifuov661j4589c0d6gk063vweq7o6nbr"
    "k4;xh861i72i6247733e6w0391q4r0w1t8ud21pci6o77x49t0h5v018v764r1mi53ks6332460l"
        "\r\n");
}

} // namespace rill
