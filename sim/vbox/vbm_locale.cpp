/*
 * Works out the language for messages from a list of "NAME=value" strings and turns English texts
 * into that language. The locale is chosen first, LANGUAGE may then override its language, and the
 * resulting code is what translate expects. Translation works on finished sentences: the English
 * text is matched against patterns, the variable pieces are cut out and put into the German
 * pattern. Texts without a pattern, and languages other than German, come back in English, so a
 * missing entry is never an error. Nothing is kept between calls except the constant table.
 */
#include "sim/vbox/vbm_locale.h"

#include <utility>

namespace vboxsim {

// Returns the value of the first entry with this name. The '=' must follow the name directly, or
// "LANG" would also match "LANGUAGE=de". An unset variable and an empty one both give "", and the
// callers treat them alike.
static std::string env_value(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return "";
}

// The first of the three variables that isn't empty wins, in this order. With "LC_ALL=" and
// "LANG=de_DE.UTF-8" the result is "de_DE.UTF-8", since an empty LC_ALL doesn't hide the others.
std::string message_locale(const std::vector<std::string>& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env_value(env, name);
    if (!v.empty()) return v;
  }
  return "";
}

// No locale at all counts as C. The comparison is exact, so "C.UTF-8" is not a C locale here, and
// message_language relies on that.
bool is_c_locale(const std::string& locale) { return locale.empty() || locale == "C" || locale == "POSIX"; }

/// "de" of "de_DE.UTF-8", "de_AT", "de"; "" for English and for C ("C.UTF-8" too).
static std::string language_of(const std::string& locale) {
  // Cuts at the first territory, charset or modifier mark: "de@euro" gives "de". Without a mark
  // the whole text is kept.
  std::string lang = locale.substr(0, locale.find_first_of("_.@"));
  return lang == "en" || lang == "C" || lang == "POSIX" ? "" : lang;
}

// Returns a language code, or "" for English. The code isn't limited to languages that have a
// table: "fr_FR.UTF-8" gives "fr", for which translate then returns the English text.
std::string message_language(const std::vector<std::string>& env) {
  std::string locale = message_locale(env);
  // gettext ignores LANGUAGE when the locale is C (exactly: "C.UTF-8" does not count), and the
  // program then speaks English.
  if (is_c_locale(locale)) return "";
  // From here on LANGUAGE takes precedence over the language of the locale. With LANG=C.UTF-8 and
  // LANGUAGE=de the result is "de".
  std::string list = env_value(env, "LANGUAGE");
  size_t b = 0;
  while (b < list.size()) {
    size_t e = list.find(':', b);
    std::string entry = list.substr(b, e == std::string::npos ? std::string::npos : e - b);
    // Only the first entry that isn't empty counts. "en:de" means English even under a German
    // locale, and ":de" skips the empty entry and gives "de".
    if (!entry.empty()) return language_of(entry);
    if (e == std::string::npos) break;
    b = e + 1;
  }
  // Reached when LANGUAGE is unset, empty or made up of colons only.
  return language_of(locale);
}

namespace {

// The German texts are the stand-in's own (VirtualBox's catalogue is not part of this tree):
// what counts for a caller is that the human-readable words change and the machine-readable
// ones do not.
const std::vector<std::pair<const char*, const char*>>& german() {
  // Built once, on first use. translate takes the first entry that matches, so a broad pattern has
  // to stand after the narrower ones it would also match. Each "%s" in the German text is filled
  // with the piece at the same position in the English one, so both sides need the same number of
  // them in the same order.
  static const std::vector<std::pair<const char*, const char*>> table = {
      // list hostinfo
      {"Host Information:", "Host-Informationen:"},
      {"Host time:", "Host-Zeit:"},
      {"Processor online count:", "Anzahl aktiver Prozessoren:"},
      {"Processor count:", "Anzahl Prozessoren:"},
      {"Processor online core count:", "Anzahl aktiver Prozessorkerne:"},
      {"Processor core count:", "Anzahl Prozessorkerne:"},
      {"Processor supports HW virtualization:", "Prozessor unterstützt HW-Virtualisierung:"},
      {"Processor supports PAE:", "Prozessor unterstützt PAE:"},
      {"Processor supports long mode:", "Prozessor unterstützt Long Mode:"},
      {"Processor supports nested paging:", "Prozessor unterstützt Nested Paging:"},
      {"Processor supports unrestricted guest:", "Prozessor unterstützt Unrestricted Guest:"},
      {"Processor supports nested HW virtualization:",
       "Prozessor unterstützt verschachtelte HW-Virtualisierung:"},
      {"Processor#%s speed:", "Prozessor#%s Geschwindigkeit:"},
      {"Processor#%s description:", "Prozessor#%s Beschreibung:"},
      {"Memory size:", "Speichergröße:"},
      {"Memory available:", "Verfügbarer Speicher:"},
      {"Operating system:", "Betriebssystem:"},
      {"Operating system version:", "Betriebssystemversion:"},
      {"yes", "ja"},
      {"no", "nein"},
      // list systemproperties
      {"API version:", "API-Version:"},
      {"Minimum guest RAM size:", "Minimale RAM-Größe des Gasts:"},
      {"Maximum guest RAM size:", "Maximale RAM-Größe des Gasts:"},
      {"Minimum video RAM size:", "Minimale Video-RAM-Größe:"},
      {"Maximum video RAM size:", "Maximale Video-RAM-Größe:"},
      {"Maximum guest monitor count:", "Maximale Anzahl Monitore des Gasts:"},
      {"Minimum guest CPU count:", "Minimale Anzahl CPUs des Gasts:"},
      {"Maximum guest CPU count:", "Maximale Anzahl CPUs des Gasts:"},
      {"Virtual disk limit (info):", "Grenze virtueller Platten (Info):"},
      {"Maximum Serial Port count:", "Maximale Anzahl serieller Schnittstellen:"},
      {"Maximum Parallel Port count:", "Maximale Anzahl paralleler Schnittstellen:"},
      {"Maximum Boot Position:", "Maximale Boot-Position:"},
      {"Maximum PIIX3 IDE Controllers:", "Maximale Anzahl PIIX3-IDE-Controller:"},
      {"Maximum IDE Port count:", "Maximale Anzahl IDE-Ports:"},
      {"Maximum Devices per IDE Port:", "Maximale Anzahl Geräte je IDE-Port:"},
      {"Maximum PIIX3 SATA Controllers:", "Maximale Anzahl PIIX3-SATA-Controller:"},
      {"Maximum SATA Port count:", "Maximale Anzahl SATA-Ports:"},
      {"Maximum Devices per SATA Port:", "Maximale Anzahl Geräte je SATA-Port:"},
      {"Maximum PIIX3 Floppy Controllers:", "Maximale Anzahl PIIX3-Disketten-Controller:"},
      {"Maximum Floppy Port count:", "Maximale Anzahl Disketten-Ports:"},
      {"Maximum Devices per Floppy Port:", "Maximale Anzahl Geräte je Disketten-Port:"},
      {"Default machine folder:", "Standardordner für Maschinen:"},
      {"Raw-mode Supported:", "Raw-Modus unterstützt:"},
      {"Exclusive HW virtualization use:", "Exklusive Nutzung der HW-Virtualisierung:"},
      {"Default hard disk format:", "Standardformat für Festplatten:"},
      {"VRDE auth library:", "VRDE-Authentifizierungsbibliothek:"},
      {"Webservice auth. library:", "Webservice-Authentifizierungsbibliothek:"},
      {"Remote desktop ExtPack:", "Erweiterungspaket für Fernanzeige:"},
      {"Log history count:", "Anzahl aufbewahrter Logs:"},
      {"Default frontend:", "Standard-Frontend:"},
      {"Default audio driver:", "Standard-Audiotreiber:"},
      {"Autostart database path:", "Pfad der Autostart-Datenbank:"},
      {"Default Guest Additions ISO:", "Standard-ISO der Gasterweiterungen:"},
      {"Logging Level:", "Protokollierungsstufe:"},
      {"Proxy Mode:", "Proxy-Modus:"},
      {"Proxy URL:", "Proxy-URL:"},
      {"%s Megabytes", "%s MByte"},
      {"%s Bytes", "%s Byte"},
      // list extpacks
      {"Extension Packs: %s", "Erweiterungspakete: %s"},
      {"Pack no. %s:", "Paket Nr. %s:"},
      {"Version:", "Version:"},
      {"Revision:", "Revision:"},
      {"Edition:", "Edition:"},
      {"Description:", "Beschreibung:"},
      {"VRDE Module:", "VRDE-Modul:"},
      {"Usable:", "Verwendbar:"},
      {"Why unusable:", "Grund für Unbrauchbarkeit:"},
      // progress and result texts
      {"Waiting for VM \"%s\" to power on...", "Warte auf das Einschalten der VM \"%s\"..."},
      {"VM \"%s\" has been successfully started.", "VM \"%s\" wurde erfolgreich gestartet."},
      {"Snapshot taken. UUID: %s", "Sicherungspunkt erstellt. UUID: %s"},
      {"Restoring snapshot '%s' (%s)", "Sicherungspunkt '%s' (%s) wird wiederhergestellt"},
      {"This machine does not have any snapshots", "Diese Maschine hat keine Sicherungspunkte"},
      // error texts
      {"Could not find a registered machine named '%s'",
       "Es konnte keine registrierte Maschine namens '%s' gefunden werden"},
      {"The machine '%s' is already locked for a session (or being unlocked)",
       "Die Maschine '%s' ist bereits für eine Sitzung gesperrt (oder wird gerade entsperrt)"},
      {"The machine '%s' is already locked by a session (or being locked or unlocked)",
       "Die Maschine '%s' ist bereits durch eine Sitzung gesperrt (oder wird gerade gesperrt "
       "oder entsperrt)"},
      {"Cannot unregister the machine '%s' while it is locked",
       "Die Maschine '%s' kann nicht abgemeldet werden, solange sie gesperrt ist"},
      {"Machine '%s' is not currently running.", "Maschine '%s' läuft derzeit nicht."},
      {"Machine '%s' is not currently running", "Maschine '%s' läuft derzeit nicht"},
      {"The object is not ready", "Das Objekt ist nicht bereit"},
      {"The operation failed", "Die Operation ist fehlgeschlagen"},
      {"Failed to create the VirtualBox object!", "Das VirtualBox-Objekt konnte nicht erzeugt werden!"},
      {"Most likely, the VirtualBox COM server is not running or failed to start.",
       "Wahrscheinlich läuft der VirtualBox-COM-Server nicht oder konnte nicht gestartet werden."},
      {"The virtual machine '%s' has terminated unexpectedly during startup with exit code %s",
       "Die virtuelle Maschine '%s' wurde während des Starts unerwartet beendet, Exitcode %s"},
      {"Invalid machine state: %s", "Ungültiger Maschinenzustand: %s"},
      {"Could not find a snapshot named '%s'", "Es konnte kein Sicherungspunkt namens '%s' gefunden werden"},
      {"Unknown or invalid guest OS type given.", "Unbekannter oder ungültiger Gastbetriebssystemtyp angegeben."},
  };
  return table;
}

/// Matches `text` against `pattern` whose "%s" stand for any text; the pieces in `parts`.
bool match(const std::string& pattern, const std::string& text, std::vector<std::string>& parts) {
  // Pieces of an earlier attempt are dropped. After a failed match `parts` may hold some pieces
  // and must not be used.
  parts.clear();
  size_t p = 0, t = 0;
  // Each round compares the fixed text before a "%s" and then cuts out the piece that stands for
  // it. For "Restoring snapshot '%s' (%s)" and the text "Restoring snapshot 'a' (b)", the first
  // round yields "a", the second "b", and the third compares the closing ")" and ends.
  for (;;) {
    size_t hole = pattern.find("%s", p);
    std::string lit = pattern.substr(p, hole == std::string::npos ? std::string::npos : hole - p);
    if (text.compare(t, lit.size(), lit) != 0) return false;
    t += lit.size();
    // The pattern must use up the whole text. This keeps "Machine '%s' is not currently running"
    // from matching the sentence that ends in a full stop, which has its own entry.
    if (hole == std::string::npos) return t == text.size();
    p = hole + 2;
    size_t next = pattern.find("%s", p);
    std::string after = pattern.substr(p, next == std::string::npos ? std::string::npos : next - p);
    // The last "%s" reaches to the last occurrence of the closing text, so a snapshot named "it's"
    // is cut out whole despite its quote. An earlier one stops at the nearest occurrence of the
    // text that follows it. With no text after it, the last "%s" takes the rest, and one directly
    // before another stays empty.
    size_t at = after.empty() ? (next == std::string::npos ? text.size() : t)
                              : (next == std::string::npos ? text.rfind(after) : text.find(after, t));
    // The backward search can hit a place that was already passed: in "Could not find a snapshot
    // named 'x" the only quote is the opening one. Without this test the length below would be
    // computed from a negative difference.
    if (at == std::string::npos || at < t) return false;
    parts.push_back(text.substr(t, at - t));
    // Stops before the following fixed text, which the next round compares as its own beginning.
    t = at;
  }
}

}  // namespace

// Only "de" has a table, and any other code, "" included, returns the text unchanged. Callers pass
// the finished English sentence: "Extension Packs: 1" fits "Extension Packs: %s" and becomes
// "Erweiterungspakete: 1".
std::string translate(const std::string& lang, const std::string& english) {
  if (lang != "de") return english;
  std::vector<std::string> parts;
  for (const auto& e : german()) {
    if (!match(e.first, english, parts)) continue;
    std::string out, de = e.second;
    size_t i = 0, p = 0;
    // Copies the German text up to each "%s" and puts the next piece in its place. The search runs
    // over the pattern, not over the result, so a machine whose name contains "%s" is inserted as
    // it is.
    for (size_t hole; (hole = de.find("%s", p)) != std::string::npos; p = hole + 2)
      out += de.substr(p, hole - p) + (i < parts.size() ? parts[i++] : "");
    return out + de.substr(p);
  }
  // No entry fits, so the caller prints the English text.
  return english;
}

}  // namespace vboxsim
