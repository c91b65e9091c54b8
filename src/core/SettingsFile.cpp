/*
 * Reads and writes the program's key=value settings file. Text is split into lines, each key's
 * value is taken from its first case-insensitive match, and ReadSettingsLines turns the values
 * into TOrderServerSettings, adding a note for each value it had to replace. Passwords are stored
 * through TkvCipher and Base64, with a key taken from an environment variable, then a key file,
 * then a built-in default. Loading first checks that the file is a non-empty regular text file
 * naming at least one known key; otherwise it reports the file as unreadable, and a later save can
 * set the old file aside with KeepUnreadableFile. Saving writes every line to a temporary file and
 * renames it over the old file.
 */
#include "core/SettingsFile.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include "support/CipherUnit.h"

namespace settingsfile {

namespace {

// Only ASCII letters change case; every other byte, including non-ASCII bytes, stays as it is, so
// SameText ignores case only for a to z.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool SameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& text)
{
    // Binary mode keeps every byte, so CR and NUL bytes reach the checks in LoadSettingsFile.
    // Returns false when the file cannot be opened or a read fails.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return false;
    text = buf.str();
    return true;
}

// Whether any line names one of the settings keys (the reading rule of ValueOf).
bool HoldsAnySetting(const std::vector<std::string>& lines)
{
    // A file whose keys are all missing from this list is called unreadable, so the list has to
    // cover every key that ReadSettingsLines reads.
    static const char* const keys[] = {
        "Username", "Password", "Server", "Port", "SimUsername", "SimPassword", "SimServer",
        "SimPort", "DevUsername", "DevPassword", "DevServer", "DevPort", "UseSim", "LastSelectedAPI",
        "AcceptOrders", "AutoConnect", "StopToStopLimit", "UseInternetReferenceTime", "UseMarlowindData"};
    for (const std::string& line : lines) {
        // A key is the text before the first '=' and is not trimmed, so " Port=1" names no key.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        for (const char* k : keys)
            if (SameText(line.substr(0, eq), k)) return true;
    }
    return false;
}

// A value as a log line shows it: its first 40 bytes, "..." when longer.
std::string ShownValue(const std::string& value)
{
    // For example, a 50-byte value is shown as its first 40 bytes followed by "...", 43 bytes in
    // all.
    return value.size() > 40 ? value.substr(0, 40) + "..." : value;
}

bool ReadBool(const std::vector<std::string>& lines, const char* key, bool whenMissing,
              std::vector<std::string>* notes)
{
    const std::string v = ValueOf(lines, key);
    // An empty value, whether the key is missing or written as "Key=", gives whenMissing without a
    // note.
    if (v.empty()) return whenMissing;
    // Only "1" is on; anything but the two written forms is a hand edit the user should hear of,
    // since "true" or "yes" silently reading as off looks like a program that ignores the file.
    if (v != "1" && v != "0" && notes)
        notes->push_back(std::string("The setting ") + key + "=" + ShownValue(v) +
                         " is not 0 or 1; it reads as 0 (off)");
    return v == "1";
}

} // namespace

// Uses XDG_CONFIG_HOME when it is set and non-empty, else HOME/.config, else ./.config when HOME
// is unset or empty.
std::string PasswordKeyFilePath()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && *config) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.config";
    }
    return base + "/" + PasswordKeyFileName;
}

std::string PasswordKeyString()
{
    // Sources are tried in order: a non-empty environment variable, then the key file's first
    // line, then the default key. A key file whose first line is empty falls through to the
    // default even when later lines hold text.
    if (const char* env = std::getenv(PasswordKeyVariable); env && *env) return env;
    std::string text;
    if (ReadWholeFile(PasswordKeyFilePath(), text)) {
        const std::vector<std::string> lines = SplitLines(text);
        if (!lines.empty() && !lines.front().empty()) return lines.front();
    }
    return DefaultPasswordKey;
}

namespace {
// Empty means there is no override, so SetProgramFile with an empty path brings back the
// application path.
std::string ProgramFileOverride;
}

std::string ProgramFile()
{
    if (!ProgramFileOverride.empty()) return ProgramFileOverride;
    return QCoreApplication::applicationFilePath().toStdString();
}

std::string ProgramFolder()
{
    const std::string file = ProgramFile();
    const std::size_t slash = file.find_last_of('/');
    // The folder keeps its trailing slash, so /opt/app/bin/server gives /opt/app/bin/, and a path
    // with no slash gives ./.
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

void SetProgramFile(const std::string& path)
{
    ProgramFileOverride = path;
}

// The file name is cut at its first dot and uppercased: /opt/app/Server.bin gives
// /opt/app/SERVER.INI, and plain server gives ./SERVER.INI.
std::string SettingsFileNameFor(const std::string& programFile)
{
    const std::size_t slash = programFile.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "./" : programFile.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? programFile : programFile.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    for (char& c : name) c = Upper(c);
    return folder + name + ".INI";
}

std::string StorePassword(const std::string& password, const std::string& key)
{
    // An empty password is stored as an empty value, which SettingsLines then leaves out of the
    // file.
    if (password.empty()) return {};
    TkvCipher cipher;
    cipher.SetKey(key);
    return EncodeBase64(cipher.EncryptString(password));
}

// rejected is set only when Base64 decoding throws; whatever DecryptString returns is passed on as
// it is.
std::string ReadStoredPassword(const std::string& value, const std::string& key, bool* rejected)
{
    if (rejected) *rejected = false;
    if (value.empty()) return {};
    std::string bytes;
    try {
        bytes = DecodeBase64(value);
    } catch (const EBase64Error&) {
        if (rejected) *rejected = true;
        return {};
    }
    TkvCipher cipher;
    cipher.SetKey(key);
    return cipher.DecryptString(bytes);
}

// CRLF, a lone LF and a lone CR all end a line, so "a\r\nb\rc\n" gives a, b and c. A final line
// end adds no empty line, but blank lines between ends are kept.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", i);
        if (end == std::string::npos) {
            lines.push_back(text.substr(i));
            break;
        }
        lines.push_back(text.substr(i, end - i));
        i = end + 1;
        if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
    return lines;
}

std::string ValueOf(const std::vector<std::string>& lines, const std::string& key)
{
    for (const std::string& line : lines) {
        const std::size_t eq = line.find('=');
        // The first line with the key wins and later duplicates are ignored. The value keeps its
        // blanks, and a missing key and a bare "Key=" both give an empty value.
        if (eq != std::string::npos && SameText(line.substr(0, eq), key)) return line.substr(eq + 1);
    }
    return {};
}

int IntOrDefault(const std::string& text, int fallback)
{
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars accepts a '-' sign but not '+', so a leading '+' is skipped here and "+-5" is
    // refused. "+42" gives 42, while "42 " and "99999999999" give fallback, through trailing text
    // or overflow.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') return fallback;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    return (ec == std::errc() && end == last) ? value : fallback;
}

std::string TrimBlanks(const std::string& text)
{
    // Every byte up to and including the space, tabs and control bytes among them, counts as
    // blank.
    std::size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
    return text.substr(b, e - b);
}

void ReadSettingsLines(const std::vector<std::string>& lines, TOrderServerSettings& v,
                       const std::vector<std::string>& apiList, const TDefaultHosts& hosts,
                       const std::string& key, std::vector<std::string>* notes)
{
    auto text = [&](const char* k) { return ValueOf(lines, k); };
    auto password = [&](const char* k) {
        bool rejected = false;
        std::string p = ReadStoredPassword(text(k), key, &rejected);
        if (rejected && notes)
            notes->push_back(std::string("The stored ") + k + " is not readable (not valid Base64); it is left empty");
        return p;
    };
    auto textOr = [&](const char* k, const std::string& fallback) {
        const std::string s = ValueOf(lines, k);
        return s.empty() ? fallback : s;
    };
    auto number = [&](const char* k, int fallback) {
        const std::string s = text(k);
        const int n = IntOrDefault(s, fallback);
        // A note is added only when the text is present, reads as fallback, and is not the
        // fallback written out. For example, Port=abc adds a note, while Port set to the default's
        // own digits does not.
        if (!s.empty() && n == fallback && s != std::to_string(fallback) && notes)
            notes->push_back(std::string("The setting ") + k + "=" + ShownValue(s) +
                             " is not a whole number; it reads as " + std::to_string(fallback));
        return n;
    };
    v.Username = text("Username");
    v.Password = password("Password");
    v.Server = text("Server");
    v.Port = number("Port", DefaultPort);
    v.SimUsername = text("SimUsername");
    v.SimPassword = password("SimPassword");
    // A missing or empty SimServer takes the default host, unlike Server, which stays empty.
    v.SimServer = textOr("SimServer", hosts.SimServer);
    v.SimPort = number("SimPort", DefaultPort);
    v.DevUsername = text("DevUsername");
    v.DevPassword = password("DevPassword");
    v.DevServer = textOr("DevServer", hosts.DevServer);
    v.DevPort = number("DevPort", DefaultPort);
    // A profile number out of range would be checked for completeness at start but not be the
    // one used to log in; it reads as the real profile.
    v.UseSim = number("UseSim", 0);
    if (v.UseSim < 0 || v.UseSim > 2) {
        if (notes)
            notes->push_back("The setting UseSim=" + std::to_string(v.UseSim) +
                             " is not 0, 1 or 2; it reads as 0 (the real profile)");
        v.UseSim = 0;
    }
    // With no saved API, the first entry of apiList is used, or an empty text when the list is
    // empty.
    v.LastSelectedAPI = textOr("LastSelectedAPI", apiList.empty() ? std::string() : apiList.front());
    v.AcceptOrders = ReadBool(lines, "AcceptOrders", false, notes);
    v.AutoConnect = ReadBool(lines, "AutoConnect", false, notes);
    v.StopToStopLimit = ReadBool(lines, "StopToStopLimit", false, notes);
    v.UseInternetReferenceTime = ReadBool(lines, "UseInternetReferenceTime", false, notes);
    // This is the only flag that is on when its key is missing.
    v.UseMarlowindData = ReadBool(lines, "UseMarlowindData", true, notes);
}

std::vector<std::string> SettingsLines(const TOrderServerSettings& v, const std::string& selectedApi,
                                       const std::string& key)
{
    std::vector<std::string> lines;
    auto put = [&](const char* k, const std::string& value) {
        // Empty values are left out of the file; on reading, ReadSettingsLines treats them as
        // missing, which gives the same result.
        if (!value.empty()) lines.push_back(std::string(k) + "=" + value);
    };
    auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
    put("Username", v.Username);
    // The passwords can be read back only with the same key passed to ReadSettingsLines.
    put("Password", StorePassword(v.Password, key));
    put("Server", v.Server);
    put("Port", std::to_string(v.Port));
    put("SimUsername", v.SimUsername);
    put("SimPassword", StorePassword(v.SimPassword, key));
    put("SimServer", v.SimServer);
    put("SimPort", std::to_string(v.SimPort));
    put("DevUsername", v.DevUsername);
    put("DevPassword", StorePassword(v.DevPassword, key));
    put("DevServer", v.DevServer);
    put("DevPort", std::to_string(v.DevPort));
    put("UseSim", std::to_string(v.UseSim));
    put("LastSelectedAPI", selectedApi);
    put("AcceptOrders", flag(v.AcceptOrders));
    put("AutoConnect", flag(v.AutoConnect));
    put("StopToStopLimit", flag(v.StopToStopLimit));
    put("UseInternetReferenceTime", flag(v.UseInternetReferenceTime));
    put("UseMarlowindData", flag(v.UseMarlowindData));
    return lines;
}

bool LoadSettingsFile(const std::string& path, TOrderServerSettings& values,
                      const std::vector<std::string>& apiList, const TDefaultHosts& hosts,
                      const std::string& key, TSettingsLoadReport* report)
{
    TSettingsLoadReport local;
    // Without a caller report, notes go to a local one, so the code below can always write to r.
    TSettingsLoadReport& r = report ? *report : local;
    auto unreadable = [&](const std::string& why) {
        r.Unreadable = true;
        r.Notes.push_back("The settings file " + path + " " + why +
                          "; the initial settings are used, and the file will be kept as " + path +
                          ".unreadable when the settings are saved");
        return false;
    };
    struct stat st;
    // stat follows links, so a link to a regular file loads as that file.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false; // no file yet: nothing to say
        return unreadable(std::string("could not be read: ") + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        // Not the user's settings (a folder, a device): nothing to keep; saving will fail and say so.
        r.Notes.push_back("The settings file " + path + " is not a file; the initial settings are used");
        return false;
    }
    std::string text;
    // errno is cleared so that a failure which sets no errno is reported as a plain read error
    // instead of naming an older error.
    errno = 0;
    if (!ReadWholeFile(path, text))
        return unreadable(std::string("could not be read: ") + (errno ? std::strerror(errno) : "read error"));
    if (text.empty()) return unreadable("is empty");
    // A NUL byte anywhere in the text is taken as a sign of UTF-16 or binary content.
    if (text.find('\0') != std::string::npos) return unreadable("is not plain text (UTF-16 or binary)");
    const std::vector<std::string> lines = SplitLines(text);
    if (!HoldsAnySetting(lines)) return unreadable("holds no setting");
    // Returns true even when notes were added. A key missing from the file overwrites the caller's
    // value with its empty text or default.
    ReadSettingsLines(lines, values, apiList, hosts, key, &r.Notes);
    return true;
}

bool KeepUnreadableFile(const std::string& path, std::string& keptAs, std::string& error)
{
    // Tries path.unreadable, then path.unreadable.2 up to path.unreadable.999, and takes the first
    // name that does not exist. lstat makes even a dangling link count as taken, and any stat
    // error other than ENOENT ends the search.
    for (int n = 1; n < 1000; ++n) {
        const std::string name = path + ".unreadable" + (n == 1 ? std::string() : "." + std::to_string(n));
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0) continue;
        if (errno != ENOENT) break;
        if (::rename(path.c_str(), name.c_str()) != 0) {
            error = std::strerror(errno);
            return false;
        }
        keptAs = name;
        return true;
    }
    error = "no free name beside it";
    return false;
}

bool WriteSettingsFile(const std::string& path, const std::vector<std::string>& lines, std::string& error)
{
    std::string text;
    // Each line ends with CRLF, which SplitLines reads back without adding empty lines.
    for (const std::string& line : lines) text += line + "\r\n";

    std::string temp = path + ".XXXXXX";
    // mkstemp replaces the XXXXXX in temp in place, so temp then holds the real name used by the
    // unlink and rename calls.
    const int fd = ::mkstemp(temp.data()); // created with permissions 0600
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        error = std::strerror(err);
        return false;
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        // write may write fewer bytes than asked for, so the loop carries on from done, and EINTR
        // retries the same write.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += std::size_t(n);
    }
    // The data is flushed to disk before the rename puts the new file in place of the old one.
    if (::fsync(fd) != 0) return fail(errno);
    // After a failed close the descriptor is already released, so fail, which would close it
    // again, is not used.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        error = std::strerror(err);
        return false;
    }
    // On failure the old file stays as it was and the temporary file is removed.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        error = std::strerror(err);
        return false;
    }
    return true;
}

} // namespace settingsfile
