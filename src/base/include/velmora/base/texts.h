#pragma once
// Every text of the backend that can reach a user, declared once: its German wording, written
// as the page's dictionary keys it, with a numbered slot ("{0}", "{1}" …) for each value set
// into it, and so with its number of values. The code that forms a text does so only through
// its declaration, which checks the number of values when it compiles:
//
//   return fail(texts::kKeyFileUnreadable(path_text(key), cause));   // "Schlüsseldatei {0} nicht lesbar: {1}"
//
// The page translates these texts where they arrive (the `backend` tables of ui/lang/en.js and
// ui/lang/ru.js); a test checks that every text declared here has an English and a Russian
// entry there with the same slots. Texts of the system, of libraries and of servers that the
// backend passes on as values are not declared: they reach the user as they came.
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::texts {

// The number of values a text takes: its slots, "{" one digit "}", numbered from 0 without
// gaps. A text whose slots have a gap does not compile.
consteval std::size_t slot_count(std::string_view text) {
    bool seen[10] = {};
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] == '{' && text[i + 1] >= '0' && text[i + 1] <= '9' && text[i + 2] == '}')
            seen[text[i + 1] - '0'] = true;
    }
    std::size_t n = 0;
    while (n < 10 && seen[n]) ++n;
    for (std::size_t k = n; k < 10; ++k) {
        if (seen[k]) throw "the slots of a text must be numbered from {0} without gaps";
    }
    return n;
}

namespace detail {
// The text with each slot "{d}" replaced by values[d]; values are put in as they are.
std::string fill(std::string_view text, const std::string* values, std::size_t count);
inline std::string as_text(std::string_view value) { return std::string(value); }
inline std::string as_text(const char* value) { return std::string(value); }
inline std::string as_text(const std::string& value) { return value; }
template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
std::string as_text(I value) { return std::to_string(value); }
}  // namespace detail

// One declared text with N values.
template <std::size_t N>
struct Text {
    std::string_view de;

    // The text with its values set into its slots, in order: "{0}" takes the first.
    template <typename... Values>
        requires(sizeof...(Values) == N)
    std::string operator()(const Values&... values) const {
        if constexpr (N == 0) {
            return std::string(de);
        } else {
            const std::string parts[] = {detail::as_text(values)...};
            return detail::fill(de, parts, N);
        }
    }

    // A text without values, as the C string it is (the table's literals end with a NUL).
    constexpr const char* c_str() const requires(N == 0) { return de.data(); }
    operator std::string() const requires(N == 0) { return std::string(de); }
};

// The table: X(name, German text). Grouped by the part of the program that forms the text.
// clang-format off
#define VELMORA_TEXTS(X)                                                                                               \
    /* ---- application, commands, framework ---- */                                                                 \
    X(kNotAvailable, "Diese Funktion ist in dieser Version noch nicht verfügbar.")                                      \
    X(kNotReady, "Die Anwendung ist noch nicht bereit.")                                                                \
    X(kInternalFailure, "Der Befehl ist mit einem internen Fehler abgebrochen.")                                        \
    X(kAppEnding, "Die Anwendung wird beendet.")                                                                        \
    X(kWorkEndedEarly, "Die Hintergrundarbeit wurde vorzeitig beendet.")                                                \
    X(kRecordingLost, "Die Aufnahme kam nicht an.")                                                                     \
    X(kDataFolderUnknown, "Der Datenordner ist nicht bekannt.")                                                         \
    X(kNoHomeFolder, "Kein Benutzerordner gefunden.")                                                                   \
    X(kHomeFolderUnknown, "Der Benutzerordner ist nicht bekannt.")                                                      \
    X(kFoldersOnlyInFileManager, "Ordner gehen nur über den Dateimanager.")                                             \
    X(kEditorNotOpened, "Editor ließ sich nicht öffnen: {0}")                                                           \
    X(kNoTextEditor, "Es ist kein Standardprogramm für Textdateien eingerichtet.")                                      \
    X(kNoTerminal, "Das Standardprogramm für Textdateien läuft im Terminal, es ist aber kein Terminalprogramm installiert.")                                      \
    X(kUnreadable, "{0} nicht lesbar: {1}")                                                                             \
    X(kUnwritable, "{0} nicht schreibbar: {1}")                                                                         \
    X(kNotWritten, "{0} nicht geschrieben: {1}")                                                                        \
    X(kNotCreatable, "{0} nicht anlegbar: {1}")                                                                         \
    X(kNotUtf8, "Die Datei ist nicht in UTF-8 kodiert.")                                                                \
    /* ---- secrets ---- */                                                                                           \
    X(kSecretServiceUnreadable, "Secret Service nicht lesbar")                                                          \
    X(kSecretServiceUnwritable, "Secret Service nicht schreibbar")                                                      \
    X(kSecretServiceUnreachable, "Secret Service nicht erreichbar")                                                     \
    X(kNoStoredSecret, "kein gespeichertes Geheimnis")                                                                  \
    X(kNoSecretService, "Es antwortet kein Secret Service.")                                                            \
    X(kNotInKeyring,                                                                                                    \
      "Nicht im Schlüsselbund gespeichert: Velmora behält die Eingabe nur bis zum Beenden und fragt beim nächsten Start wieder. Grund: {0}") \
    X(kSecretServiceTimedOut, "Der Secret Service antwortet nicht (Zeitüberschreitung).")                               \
    X(kKeyringUnread, "Schlüsselbund nicht gelesen: Velmora fragt, als wäre nichts gespeichert. Grund: {0}")            \
    /* ---- the store ---- */                                                                                         \
    X(kStoreUnreadable, "{0} ist nicht lesbar: {1}")                                                                    \
    X(kStoreDamaged, "{0} ist beschädigt und wurde nicht verändert: {1}")                                               \
    X(kStoreNewer, "{0} stammt von einer neueren Version.")                                                             \
    X(kStoreNewerNotSaved, "Die Daten stammen von einer neueren Version und wurden nicht gespeichert.")                \
    X(kSaveFailed, "Speichern fehlgeschlagen: {0}")                                                                     \
    X(kStoreNotSetAside, "{0} ließ sich nicht beiseitelegen: {1}")                                                      \
    /* ---- connections ---- */                                                                                       \
    X(kConnectionGone, "Die Verbindung besteht nicht mehr.")                                                            \
    X(kTimedOut, "{0} antwortet nicht (Zeitüberschreitung).")                                                           \
    X(kServerNotResponding, "Der Server antwortet nicht.")                                                              \
    X(kNoAnswer, "keine Antwort")                                                                                       \
    X(kPublicKeyChosen, "{0} ist der öffentliche Schlüssel. Wähle die gleichnamige Datei ohne „.pub“.")                 \
    X(kKeyFileMissing, "Die Schlüsseldatei {0} gibt es nicht.")                                                         \
    X(kKeyFileUnreadable, "Schlüsseldatei {0} nicht lesbar: {1}")                                                       \
    X(kNotAPrivateKey, "{0} ist kein privater Schlüssel, den Velmora lesen kann (OpenSSH, PEM oder PuTTY-ppk): {1}")    \
    X(kBadServerAddress, "„{0}“ ist keine gültige Server-Adresse.")                                                     \
    X(kUnreachable, "{0} ist nicht erreichbar. Besteht eine Netzwerkverbindung?")                                       \
    X(kPortRefused, "{0} nimmt auf Port {1} keine Verbindung an. Läuft dort ein SSH-Server?")                           \
    X(kNameNotResolved, "Der Name {0} lässt sich nicht auflösen. Tippfehler?")                                          \
    X(kConnectFailedBecause, "Verbindung zu {0} fehlgeschlagen: {1}")                                                   \
    X(kConnectFailedTo, "Verbindung zu {0} fehlgeschlagen")                                                             \
    X(kLoginFailed, "Anmeldung fehlgeschlagen")                                                                         \
    X(kLoginFailedBecause, "Anmeldung fehlgeschlagen: {0}")                                                             \
    X(kKeyRefused, "Der Server lehnt diesen Schlüssel für den Benutzer {0} ab.")                                        \
    X(kNoPasswordLogin,                                                                                                 \
      "Der Server erlaubt keine Anmeldung mit Passwort (er bietet an: {0}). Trage im Host eine Schlüsseldatei ein.")   \
    X(kNoMethods, "nichts")                                                                                             \
    X(kShellNotOpened, "Die Shell ließ sich nicht öffnen.")                                                             \
    X(kShellNotOpenedBecause, "Die Shell ließ sich nicht öffnen: {0}")                                                  \
    X(kNoCommands, "Der Server führt keine Befehle aus.")                                                               \
    X(kSessionEnded, "Die Sitzung auf dem Server wurde beendet")                                                        \
    X(kClosedWithoutMessage, "Der Server hat die Leitung ohne Meldung geschlossen")                                     \
    X(kServerEndedBecause, "Der Server hat die Verbindung beendet: {0}")                                                \
    X(kServerEndedCode, "Der Server hat die Verbindung beendet ({0})")                                                  \
    X(kLineLost, "Die Leitung ist abgerissen ({0})")                                                                    \
    X(kConnectionError, "Verbindungsfehler: {0}")                                                                       \
    X(kNoShellRunning, "Auf dieser Verbindung läuft keine Shell.")                                                      \
    X(kNoShellAllowed, "Der Server erlaubt auf diesem Konto keine Shell.")                                              \
    X(kSilentFor, "Der Server antwortet seit {0} s nicht mehr")                                                         \
    /* ---- keys, known hosts, host import ---- */                                                                    \
    X(kWrongPassphraseOrUnreadable, "Passphrase falsch oder Schlüssel nicht lesbar")                                    \
    X(kNoReadablePrivateKey, "kein lesbarer privater Schlüssel")                                                        \
    X(kKeyEncrypted, "Schlüssel ist verschlüsselt")                                                                     \
    X(kNoFingerprint, "Fingerabdruck nicht berechenbar")                                                                \
    X(kPublicKeyNotEncodable, "öffentlicher Schlüssel nicht kodierbar")                                                 \
    X(kBadBase64, "Base64 ungültig")                                                                                    \
    X(kBadKeyBlob, "Schlüssel-Blob ungültig")                                                                           \
    X(kUnknownKeyType, "unbekannter Schlüsseltyp {0}")                                                                  \
    X(kKindOfKeyUnreadable, "{0}-Schlüssel nicht lesbar")                                                               \
    X(kNoPublicKey, "kein öffentlicher Schlüssel")                                                                      \
    X(kNoPublicKeyBecause, "kein öffentlicher Schlüssel: {0}")                                                          \
    X(kAlgorithmMismatch, "Algorithmus passt nicht zum Inhalt")                                                         \
    X(kPartUnreadable, "{0} nicht lesbar")                                                                              \
    X(kPuttySha1Missing, "SHA-1 nicht verfügbar")                                                                       \
    X(kPuttyAlgorithmMismatch, "PuTTY-Schlüssel: Algorithmus passt nicht")                                              \
    X(kPuttyKeyDamaged, "PuTTY-Schlüssel beschädigt")                                                                   \
    X(kPuttyKeyType, "PuTTY-Schlüssel vom Typ {0} wird nicht unterstützt")                                              \
    X(kNoPuttyFile, "keine PuTTY-Schlüsseldatei")                                                                       \
    X(kPuttyFileDamaged, "PuTTY-Schlüsseldatei beschädigt")                                                             \
    X(kPuttyFormat, "PuTTY-Format {0} wird nicht unterstützt")                                                          \
    X(kPuttyEncryption, "PuTTY-Verschlüsselung {0} wird nicht unterstützt")                                             \
    X(kPuttyDerivation, "PuTTY-Schlüsselableitung {0} wird nicht unterstützt")                                          \
    X(kPuttyDerivationTooCostly, "PuTTY-Schlüsselableitung verlangt zu viel Speicher oder Zeit")                        \
    X(kPuttyMacUncomputable, "PuTTY-Schlüssel: MAC nicht berechenbar")                                                  \
    X(kPuttyWrongPassphrase, "Passphrase falsch (PuTTY-MAC stimmt nicht)")                                              \
    X(kPuttyMacMismatch, "PuTTY-Schlüsseldatei beschädigt (MAC stimmt nicht)")                                          \
    X(kNoRandom, "Zufallsgenerator nicht verfügbar")                                                                    \
    X(kDerivationFailed, "Schlüsselableitung fehlgeschlagen")                                                           \
    X(kEncryptionFailed, "Verschlüsselung fehlgeschlagen")                                                              \
    X(kEd25519Failed, "Ed25519 fehlgeschlagen")                                                                         \
    X(kBadKeyName, "Der Name darf nur Buchstaben, Ziffern, Punkt, Binde- und Unterstrich enthalten.")                   \
    X(kKeyNameNotAllowed, "„{0}“ ist als Name für einen Schlüssel nicht erlaubt.")                                      \
    X(kKeyExists, "{0} oder die .pub-Datei dazu gibt es schon. Wähle einen anderen Namen.")                            \
    X(kKeyNotMade, "Schlüssel nicht erzeugt: {0}")                                                                      \
    X(kNotAPrivateKeyKept, "{0} ist kein privater Schlüssel und wird nicht gelöscht.")                                  \
    X(kDeleteFailed, "Löschen fehlgeschlagen: {0}")                                                                     \
    X(kNoPubFile,                                                                                                       \
      "Zu {0} gibt es keine .pub-Datei, und der öffentliche Teil lässt sich ohne Passphrase nicht lesen.")              \
    X(kKnownHostsUnreadable, "Known-Hosts-Datei nicht lesbar: {0}")                                                     \
    X(kKnownHostsUnwritable, "Known-Hosts-Datei nicht schreibbar: {0}")                                                 \
    X(kKnownHostsLine, "Zeile {0}: {1}")                                                                                \
    X(kCertificateHostKey, "Der Server weist sich mit einem Zertifikat aus. Das wird noch nicht unterstützt.")          \
    X(kNoSshConfig, "Es gibt keine SSH-Config unter {0}.")                                                              \
    X(kSshConfigUnreadable, "SSH-Config nicht lesbar: {0}")                                                             \
    X(kConfigWhere, "{0} Zeile {1}")                                                                                    \
    X(kMatchAllAlone, "„all“ lässt sich nicht mit anderen Match-Bedingungen verbinden")                                 \
    X(kMatchWithoutValue, "Match-Bedingung „{0}“ ohne Wert")                                                            \
    X(kUnknownMatch, "unbekannte Match-Bedingung „{0}“")                                                                \
    X(kMatchWithoutCondition, "Match ohne Bedingung")                                                                   \
    X(kConfigAt, "{0} Zeile {1}: {2}")                                                                                  \
    X(kWithoutValue, "{0} ohne Wert")                                                                                   \
    X(kWithoutValueAt, "{0} ohne Wert ({1})")                                                                           \
    X(kEmptyValueAfter, "leerer Wert nach {0}")                                                                         \
    X(kTooManyValues, "zu viele Werte nach {0} ({1})")                                                                  \
    X(kOpenQuote, "Anführungszeichen nicht geschlossen")                                                                \
    X(kOpenQuoteAt, "Anführungszeichen nicht geschlossen ({0})")                                                        \
    X(kIncludeTooDeep, "Include zu tief verschachtelt")                                                                 \
    X(kBadPort, "Port „{0}“ ist weder Nummer noch Dienstname ({1})")                                                    \
    X(kIncludeUnreadable, "Include-Muster „{0}“ nicht lesbar")                                                          \
    X(kHostNameToken, "HostName „{0}“ enthält ein unbekanntes %-Kürzel")                                                \
    X(kIdentityNoHome, "IdentityFile „{0}“: Benutzerordner unbekannt")                                                  \
    X(kIdentityOpenBrace, "IdentityFile „{0}“: ${ ohne }")                                                              \
    X(kIdentityNoVariable, "IdentityFile „{0}“: Umgebungsvariable {1} ist nicht gesetzt")                               \
    X(kIdentityTrailingPercent, "IdentityFile „{0}“: % am Ende")                                                        \
    X(kIdentityUnknownToken, "IdentityFile „{0}“: unbekanntes Kürzel %{1}")                                             \
    /* ---- tunnels ---- */                                                                                           \
    X(kLocalPortNotBound, "Lokaler Port {0} nicht belegbar: {1}")                                                       \
    X(kRemotePortNotBound, "Entfernter Port {0} nicht belegbar: {1}")                                                   \
    X(kAlreadyForwarded, "wird in dieser Sitzung schon weitergeleitet.")                                                \
    X(kUnknownTunnelKind, "Unbekannte Tunnel-Art.")                                                                     \
    /* ---- file transfer, paste, remote editing ---- */                                                              \
    X(kCancelled, "Abgebrochen.")                                                                                       \
    X(kNoSuchFile, "Die Datei oder den Ordner gibt es nicht.")                                                          \
    X(kNoPermission, "Dafür fehlt dem Benutzer die Berechtigung.")                                                      \
    X(kRefused, "Der Server hat den Vorgang abgelehnt.")                                                                \
    X(kUnexpectedEnd, "Der Server meldet ein unerwartetes Ende der Datei.")                                             \
    X(kBadMessage, "Der Server hat eine Anfrage nicht verstanden.")                                                     \
    X(kNoConnection, "Der Server hat keine Verbindung.")                                                                \
    X(kConnectionLost, "Die Verbindung zum Server ist abgerissen.")                                                     \
    X(kUnsupported, "Der Server unterstützt diesen Vorgang nicht.")                                                     \
    X(kAlreadyThere, "Das gibt es auf dem Server schon.")                                                               \
    X(kServerStatus, "Der Server meldet den Fehler {0}: {1}")                                                           \
    X(kServerStatusCode, "Der Server meldet den Fehler {0}.")                                                           \
    X(kStreamFailed, "Die Verbindung zum SFTP-Dienst ist gestört: {0}")                                                 \
    X(kServerLimit, "Der Vorgang überschreitet eine Grenze des Servers: {0}")                                           \
    X(kUnexpectedAnswer, "Der Server hat unpassend geantwortet.")                                                       \
    X(kSftpSessionEnded, "Die SFTP-Sitzung ist beendet.")                                                               \
    X(kMalformedAnswer, "Der Server hat eine unlesbare Antwort geschickt.")                                             \
    X(kTooManyOpenFiles, "Auf dem Server sind zu viele Dateien zugleich offen.")                                        \
    X(kTooLargeForServer, "Die Anfrage ist größer, als der Server annimmt.")                                            \
    X(kNoSftp, "Der Server bietet kein SFTP an: {0}")                                                                   \
    X(kTransferFailed, "Übertragung fehlgeschlagen: {0}")                                                               \
    X(kFailedAt, "Fehler bei „{0}“: {1}")                                                                               \
    X(kNameTaken, "{0} gibt es schon.")                                                                                 \
    X(kIsAFile, "{0} ist eine Datei.")                                                                                  \
    X(kIsAFolder, "{0} ist ein Ordner.")                                                                                \
    X(kFolderNotCreated, "Der Ordner {0} lässt sich nicht anlegen: {1}")                                                \
    X(kNotRenamed, "Die Datei liegt fertig als {0} auf dem Server, ließ sich aber nicht umbenennen: {1}")               \
    X(kBadFileName, "„{0}“ ist kein gültiger Dateiname.")                                                               \
    X(kNotDeletedPath, "{0} wird nicht gelöscht: nur vollständige Pfade, nie das Wurzelverzeichnis.")                   \
    X(kFolderNotDeleted, "Ordner nicht gelöscht: {0}")                                                                  \
    X(kNotChangedPath, "{0} wird nicht geändert: nur vollständige Pfade, nie das Wurzelverzeichnis.")                   \
    X(kRightsNotChanged, "Rechte nicht geändert: {0}")                                                                  \
    X(kNoFileIn, "In {0} lässt sich keine Datei anlegen: {1}")                                                          \
    X(kImageNotPng, "Bild nicht als PNG kodierbar: {0}")                                                                \
    X(kNameNotUtf8,                                                                                                     \
      "„{0}“ lässt sich nicht ansprechen: Sein Name ist auf dem Server kein gültiges UTF-8 (� steht für unlesbare Bytes). Benenne ihn im Terminal um.") \
    X(kListingTooManyEntries, "Der Ordner hat mehr als 1.000.000 Einträge. So große Ordner liest Velmora nicht.")      \
    X(kListingNamesTooLarge,                                                                                            \
      "Die Namen in diesem Ordner sind zusammen größer als 64 MiB. So große Ordner liest Velmora nicht.")               \
    X(kWalkTooDeep, "Der Ordner ist mehr als 256 Ebenen tief. So tiefe Ordner lädt Velmora nicht herunter.")           \
    X(kWalkTooLarge,                                                                                                    \
      "Der Ordner hat mit allen Unterordnern mehr als 1.000.000 Einträge oder mehr als 64 MiB an Namen. So große Ordner lädt Velmora nicht herunter.") \
    X(kNoPrivateEditFolder, "Für Bearbeitungskopien gibt es keinen privaten Ordner: {0}")                               \
    X(kNotOwnedAlone, "{0} gehört einem anderen Benutzer oder ist für andere beschreibbar.")                            \
    X(kOtherServer,                                                                                                     \
      "Die Datei stammt von {0}, der Reiter ist jetzt mit einem anderen Server verbunden. Die Änderung wird dort nicht gespeichert.") \
    X(kPartInTheWay, "{0} liegt im Weg und ist keine Teildatei von Velmora.")                                           \
    X(kTargetIsLink, "{0} ist ein Link. Velmora schreibt nicht durch Links.")                                           \
    X(kNotARegularFile, "{0} ist keine gewöhnliche Datei.")                                                             \
    X(kAnswerTooLarge, "Der Server hat eine Antwort geschickt, die größer ist, als Velmora annimmt.")                   \
    /* ---- voice ---- */                                                                                             \
    X(kModelSmall, "Klein")                                                                                             \
    X(kModelMedium, "Mittel")                                                                                           \
    X(kModelLarge, "Groß")                                                                                              \
    X(kModelMaximum, "Maximal")                                                                                         \
    X(kModelSmallNote, "Schnell, macht bei Deutsch und Fachwörtern spürbar Fehler")                                     \
    X(kModelMediumNote, "Gut für Deutsch und Englisch, wenige Sekunden pro Satz")                                       \
    X(kModelLargeNote, "Sehr genau. Mit Grafikkarte unter einer Sekunde pro Satz, ohne sie viele Sekunden")             \
    X(kModelMaximumNote, "Beste Erkennung. Nur mit Grafikkarte zu empfehlen, ohne sie sehr langsam")                    \
    X(kUnknownModel, "Dieses Sprachmodell gibt es nicht.")                                                              \
    X(kModelNotInstalled, "Das gewählte Sprachmodell ist nicht installiert.")                                           \
    X(kModelInUse, "Das Modell wird gerade benutzt.")                                                                   \
    X(kModelNotLoaded, "Das Sprachmodell ließ sich nicht laden: {0}")                                                   \
    X(kOldProcessor, "Diesem Prozessor fehlt AVX2, FMA, F16C oder BMI2, was die Spracherkennung braucht.")                                                   \
    X(kModelNotDeleted, "Das Modell ließ sich nicht löschen: {0}")                                                      \
    X(kModelNotSaved, "Das Modell ließ sich nicht speichern: {0}")                                                      \
    X(kRecognitionFailed, "Die Spracherkennung ist fehlgeschlagen: {0}")                                                \
    X(kAlreadyDownloading, "Dieses Modell wird schon heruntergeladen.")                                                 \
    X(kDownloadRunning, "Der Download läuft noch. Brich ihn zuerst ab.")                                                \
    X(kOtherFileSent, "Der Server hat eine andere Datei geschickt als erwartet.")                                       \
    X(kDownloadCut, "Die Verbindung ist abgerissen. Der Download lässt sich fortsetzen.")                               \
    X(kDownloadIncomplete, "Der Download ist unvollständig. Er lässt sich fortsetzen.")                                 \
    X(kDiskFull, "Der Datenträger ist voll. Schaffe Platz und setze den Download fort.")                                \
    X(kRepositoryUnreachable, "{0} ist nicht erreichbar. Prüfe deine Internetverbindung.")                              \
    X(kRepositoryError, "{0} hat mit dem Fehler {1} geantwortet. Versuch es später noch einmal.")                       \
    X(kPlainRedirect, "{0} leitet den Download unverschlüsselt nach {1} um. Velmora lädt nur über https.")                       \
    /* ---- feedback ---- */                                                                                          \
    X(kFeedbackEmpty, "Bitte beschreibe kurz, was passiert ist.")                                                       \
    X(kFeedbackTooLong, "Der Text ist zu lang.")                                                                        \
    X(kFeedbackNotSent, "Der Bericht ließ sich nicht senden. Prüfe deine Internetverbindung.")                          \
    X(kFeedbackRefused, "Der Server hat den Bericht abgelehnt. Versuch es später noch einmal.")                         \
    X(kFeedbackBadAnswer, "Ungültige Antwort vom Server.")
// clang-format on

#define VELMORA_TEXT_DECLARE(name, de) inline constexpr Text<slot_count(de)> name{de};
VELMORA_TEXTS(VELMORA_TEXT_DECLARE)
#undef VELMORA_TEXT_DECLARE

// The table itself, for the test that holds it against the page's dictionaries.
struct Declared {
    std::string_view name;
    std::string_view de;
    std::size_t slots;
};
#define VELMORA_TEXT_ENTRY(name, de) Declared{#name, de, slot_count(de)},
inline constexpr Declared kAll[] = {VELMORA_TEXTS(VELMORA_TEXT_ENTRY)};
#undef VELMORA_TEXT_ENTRY

}  // namespace velmora::texts
