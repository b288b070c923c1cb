// The language of VBoxManage's human-readable output. VirtualBox 7 translates its labels, its
// messages and its progress texts into the user's language; 6.1 prints English. The
// machine-readable forms ("--machinereadable" keys and values) are never translated.
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

/// The locale that names the message language, as gettext finds it: LC_ALL, else LC_MESSAGES,
/// else LANG ("" when none is set, which is the C locale).
std::string message_locale(const std::vector<std::string>& env);
/// The language the messages are wanted in: "" for English (also for the C and POSIX
/// locales, where LANGUAGE is ignored), else the language of the first LANGUAGE entry, or
/// of the locale ("de" for "de_DE.UTF-8"; "C.UTF-8" is English, but LANGUAGE counts there).
std::string message_language(const std::vector<std::string>& env);
/// True for exactly the C and POSIX locales (and no locale at all), not for "C.UTF-8".
bool is_c_locale(const std::string& locale);

/// `english` in the language `lang`: the German text when the stand-in has one (placeholders
/// "%s" in the table match any text), else `english` unchanged.
std::string translate(const std::string& lang, const std::string& english);

}  // namespace vboxsim
