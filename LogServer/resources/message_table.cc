// The message tables in three languages: German (1031), English (1033) and
// the code form (53247), in which each message is a text key, a "#" and one
// "|$" plus insert for each insert, for the text server to resolve later.
// Every entry ends with "\r\n" as the platform's message compiler leaves it.
#include "resources/resources.h"

namespace kxls {
namespace {

// One message in the three languages. All three texts are static string literals, so the views
// FindMessageTemplate returns stay valid for the life of the program.
struct MessageEntry {
  // Compared exactly by FindMessageTemplate, and every id in the table is distinct, so a lookup
  // matches at most one entry.
  uint32_t id;
  // Inserts are written %n!fmt!: n picks the argument and fmt between the exclamation marks is its
  // printf-style format.
  const char16_t* english;
  // Carries the same numbered inserts as the English text, in the same order, so one argument list
  // serves both languages.
  const char16_t* german;
  // For 0xE0730074 this is ILOG_ERROR_16#|$%1!s!|$%2!d!|$%3!d! with the trailing CR LF. Entries
  // 0xE0730072 and 0xE073007F share both texts, so only this key tells them apart.
  const char16_t* code;
};

// Sorted by id.
constexpr MessageEntry kMessages[] = {
    {0x607300D3,
     u"historical logfile %1!s! has been deleted while size controlling\r\n",
     u"historisches Logbuch %1!s! wurde von der Größenüberwachung gelöscht!\r\n",
     u"ILOG_TRACE_11#|$%1!s!\r\n"},
    {0x607300D4,
     u"logserver is starting ...\r\n",
     u"Protokollserver wird gestartet ...\r\n",
     u"ILOG_TRACE_12#\r\n"},
    {0x607300D5,
     u"... started\r\n",
     u"... ist gestartet\r\n",
     u"ILOG_TRACE_13#\r\n"},
    {0x607300D6,
     u"logserver is terminating ...\r\n",
     u"Protokollserver wird beendet ...\r\n",
     u"ILOG_TRACE_14#\r\n"},
    {0x607300D7,
     u"... terminated\r\n",
     u"... ist beendet\r\n",
     u"ILOG_TRACE_15#\r\n"},
    {0x607300D8,
     u"creating historical file index ..\r\n",
     u"Erstelle historischen Archivindex ...\r\n",
     u"ILOG_TRACE_16#\r\n"},
    {0x607300D9,
     u"... ready\r\n",
     u"... fertig\r\n",
     u"ILOG_TRACE_17#\r\n"},
    {0xE0730065,
     u"Access KXE-Kernel\r\n",
     u"Zugriff auf den KXE-Kernel\r\n",
     u"ILOG_ERROR_1#\r\n"},
    {0xE073006F,
     u"DB-template in resource not found\r\n",
     u"DB-Template in der Resource nicht gefunden\r\n",
     u"ILOG_ERROR_11#\r\n"},
    {0xE0730070,
     u"DB-template in resource has errors\r\n",
     u"DB-Template in der Resource fehlerhaft\r\n",
     u"ILOG_ERROR_12#\r\n"},
    {0xE0730071,
     u"DB-template in resource, access denied\r\n",
     u"DB-Template in der Resource, Zugriff verweigert\r\n",
     u"ILOG_ERROR_13#\r\n"},
    {0xE0730072,
     u"cannot create DB: %1!s!\r\n",
     u"DB konnte nicht erzeugt werden: %1!s!\r\n",
     u"ILOG_ERROR_14#|$%1!s!\r\n"},
    {0xE0730073,
     u"logbook entry could not be saved in \"%1!s!\"\r\n",
     u"Logbucheintrag konnte nicht in \"%1!s!\" abgespeichert werden\r\n",
     u"ILOG_ERROR_15#|$%1!s!\r\n"},
    {0xE0730074,
     u"expand_filename, wrong format at \"%1!s!\", current parameter: %2!d!, given parameters: %3!d!\r\n",
     u"Expand_Filename, falsche Formatierung bei \"%1!s!\", aktueller Parameter: %2!d!, vorhandene Anzahl Parameter: %3!d!\r\n",
     u"ILOG_ERROR_16#|$%1!s!|$%2!d!|$%3!d!\r\n"},
    {0xE0730075,
     u"format error, types not kompatibel - parameter: %1!d!  format: %2!c!\r\n",
     u"Formatierungsfehler, Typen unverträglich - Parameter: %1!d!  Formatierung: %2!c!\r\n",
     u"ILOG_ERROR_17#|$%1!d!|$%2!c!\r\n"},
    {0xE0730076,
     u"\"indextexts in indextexts\" are not supported in this protocolserver (indextext \"%s\").\r\n",
     u"\"Indextexte in Indextexten\" werden hier nicht unterstützt (Indextext \"%s\").\r\n",
     u"ILOG_ERROR_18#\r\n"},
    {0xE0730077,
     u"parameter error in filename %1!s!: Kestrix-variable not found: %2!s!\r\n",
     u"Parameter-Fehler in Dateinamen %1!s!: KX-Variable nicht bekannt: %2!s!\r\n",
     u"ILOG_ERROR_19#|$%1!s!|$%2!s!\r\n"},
    {0xE0730078,
     u"the user called function \"NewFile\", but pagemode \"never\" is not be choosed\r\n",
     u"Es wurde die Funktion \"NewFile\" aufgerufen, obwohl die Auslagerungsart nicht auf \"Niemals\" steht\r\n",
     u"ILOG_ERROR_20#\r\n"},
    {0xE0730079,
     u"the user called function \"NewFile\", but filename ist empty\r\n",
     u"Es wurde die Funktion \"NewFile\" aufgerufen, jedoch ist der angegebene Dateiname leer\r\n",
     u"ILOG_ERROR_21#\r\n"},
    {0xE073007A,
     u"cannot open table \"TcfgSystem\" in project database \"%1!s!\"\r\n",
     u"Tabelle \"TcfgSystem\" in Projektdatenbank \"%1!s!\" kann nicht geöffnet werden\r\n",
     u"ILOG_ERROR_22#|$%1!s!\r\n"},
    {0xE073007B,
     u"cannot access textserver\r\n",
     u"Zugriff auf IndexTextServer fehlgeschlagen\r\n",
     u"ILOG_ERROR_23#\r\n"},
    {0xE073007C,
     u"cannot access KXS-configurator\r\n",
     u"Zugriff auf KXS-Konfigurator fehlgeschlagen\r\n",
     u"ILOG_ERROR_24#\r\n"},
    {0xE073007D,
     u"archive-triggervariable not given (%1!s!), cannot page historical log\r\n",
     u"Archiv-Triggervariable nicht angegeben (%1!s!), historisches Protokoll kann nicht ausgelagert werden\r\n",
     u"ILOG_ERROR_25#|$%1!s!\r\n"},
    {0xE073007E,
     u"archive-triggervariable \"%1!s!\" could not be found in Kestrix (%2!s!), cannot page historical log\r\n",
     u"Archiv-Triggervariable \"%1!s!\" konnte nicht angemeldet werden (%2!s!), historisches Protokoll kann nicht ausgelagert werden\r\n",
     u"ILOG_ERROR_26#|$%1!s!|$%2!s!\r\n"},
    {0xE073007F,
     u"cannot create DB: %1!s!\r\n",
     u"DB konnte nicht erzeugt werden: %1!s!\r\n",
     u"ILOG_ERROR_27#|$%1!s!\r\n"},
    {0xE0730083,
     u"File %1!s! cannot be converted to historical archive, because the file seems to be corrupt. It will be renamed to %2!s!.\r\n",
     u"Datei %1!s! konnte nicht archiviert werden, da sie scheinbar defekt ist. Sie wird unter %2!s! abgespeichert.\r\n",
     u"ILOG_ERROR_31#|$%1!s!|$%2!s!\r\n"},
    {0xE0730084,
     u"file cannot be converted to a historical one (renaming from %1!s! to %2!s!), error: %3!lu!\r\n",
     u"Datei konnte nicht archiviert werden (Umbenennen von %1!s! nach %2!s!), Fehler: %3!lu!\r\n",
     u"ILOG_ERROR_32#|$%1!s!|$%2!s!|$%3!lu!\r\n"},
    {0xE0730085,
     u"File %1!s! cannot be converted to historical archive, because the file seems to be corrupt. It will be deleted.\r\n",
     u"Datei %1!s! konnte nicht archiviert werden, da sie scheinbar defekt ist. Sie wird gelöscht.\r\n",
     u"ILOG_ERROR_33#|$%1!s!\r\n"},
};

}  // namespace

// Returns the template of message id in language, or an empty view when the id is absent or the
// language is not one of the three.
std::u16string_view FindMessageTemplate(uint32_t id, uint32_t language) {
  // A linear scan over all 28 entries that ignores the sort order, so an entry placed out of order
  // is still found.
  for (const MessageEntry& m : kMessages) {
    if (m.id != id) continue;
    // The language is checked only after the id has matched, so an unknown language costs the same
    // scan as a hit.
    switch (language) {
      case kLangGerman:
        return m.german;
      case kLangEnglish:
        return m.english;
      case kLangCodeForm:
        return m.code;
      // An unknown language ends the search at once with an empty view, which the caller cannot
      // tell apart from an unknown id.
      default:
        return {};
    }
  }
  // Reached only when no entry has the id, for example 0x607300DA, just past the last trace
  // message.
  return {};
}

}  // namespace kxls
