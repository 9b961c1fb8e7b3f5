// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "link/ports_file.h"

#include "system/outside_text.h"

#include "link/endpoint.h"
#include "system/errno_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace serial {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // what some editors put before UTF-8 text
constexpr const char* kLineForm =
    "a line says COMn = a device path, rfc2217://host:port or tcp://host:port, or COMn.option = value";

// One value an option takes, and what it does to the port's options.
struct OptionValue {
    std::string_view word;
    void (*apply)(PortOptions& options);
};

constexpr OptionValue kFlowValues[] = {
    {"xonxoff", [](PortOptions& o) { o.flow = FlowControl::XonXoff; }},
    {"none", [](PortOptions& o) { o.flow = FlowControl::None; }},
    {"rtscts", [](PortOptions& o) { o.flow = FlowControl::RtsCts; }},
};
constexpr OptionValue kDtrValues[] = {
    {"on", [](PortOptions& o) { o.dtrAtOpen = true; }},
    {"off", [](PortOptions& o) { o.dtrAtOpen = false; }},
};
constexpr OptionValue kRtsValues[] = {
    {"on", [](PortOptions& o) { o.rtsAtOpen = true; }},
    {"off", [](PortOptions& o) { o.rtsAtOpen = false; }},
};

struct Option {
    std::string_view name;
    std::span<const OptionValue> values;
};

// What a `COMn.<name> = <value>` line may say.
constexpr Option kOptions[] = {{"flow", kFlowValues}, {"dtr", kDtrValues}, {"rts", kRtsValues}};
constexpr std::size_t kOptionCount = std::size(kOptions);

std::string_view Trimmed(std::string_view text)
{
    // A file written on Windows ends its lines with CR LF; the CR goes here.
    constexpr std::string_view kBlanks = " \t\r\f\v";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The file's names and words are ASCII: the process's locale, which Qt sets
// from the user's, has no say in how they compare.
bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// "flow, dtr and rts", "on or off": the `word` of each item.
template <typename Range, typename Word>
std::string Listed(const Range& items, Word word, std::string_view lastJoin)
{
    std::string list;
    for (std::size_t i = 0; i < std::size(items); ++i) {
        if (i > 0)
            list += i + 1 == std::size(items) ? lastJoin : ", ";
        list += std::invoke(word, items[i]);
    }
    return list;
}

bool IsAbsolutePath(const std::optional<std::string>& value)
{
    return value && !value->empty() && value->front() == '/';
}

// "COM3", "com3" -> 3; nothing for any other name, COM0 and COM9 included.
std::optional<int> PortNumber(std::string_view name)
{
    if (name.size() != 4 || !SameIgnoringCase(name.substr(0, 3), "com"))
        return std::nullopt;
    const int number = name[3] - '0';
    if (number < 1 || number > PortMap::kPortCount)
        return std::nullopt;
    return number;
}

std::optional<std::size_t> OptionIndex(std::string_view name)
{
    for (std::size_t i = 0; i < kOptionCount; ++i)
        if (SameIgnoringCase(name, kOptions[i].name))
            return i;
    return std::nullopt;
}

const OptionValue* ValueOf(const Option& option, std::string_view word)
{
    for (const OptionValue& value : option.values)
        if (SameIgnoringCase(word, value.word))
            return &value;
    return nullptr;
}

// The file as far as it has been read: what each port and each of its options
// is set to, and on which line.
struct Reading {
    PortsFile& result;
    std::array<int, PortMap::kPortCount> setOnLine{};  // 0: not set yet
    std::array<std::array<int, kOptionCount>, PortMap::kPortCount> optionSetOnLine{};
};

// Takes a `COMn = value` line.
std::optional<std::string> TakePort(int port, std::string_view value, int number, Reading& reading)
{
    const std::string com = "COM" + std::to_string(port);
    int& setOn = reading.setOnLine[static_cast<std::size_t>(port - 1)];
    if (setOn != 0)
        return com + " is set again (first on line " + std::to_string(setOn) + ")";
    if (value.empty())
        return com + " is set to nothing";
    std::string why;
    const std::optional<Endpoint> endpoint = ParseEndpoint(value, &why);
    if (!endpoint)
        return com + ": " + why;
    reading.result.ports[static_cast<std::size_t>(port - 1)] = endpoint->Text();
    setOn = number;
    return std::nullopt;
}

// Takes a `COMn.option = value` line; `name` is all before the "=", as written.
std::optional<std::string> TakeOption(int port, std::string_view name, std::string_view option, std::string_view value,
                                      int number, Reading& reading)
{
    const std::optional<std::size_t> index = OptionIndex(option);
    if (!index)
        return "\"" + std::string(name) + "\" is not a port option: the options are " +
               Listed(kOptions, &Option::name, " and ");
    const Option& kind = kOptions[*index];
    const std::string com = "COM" + std::to_string(port) + "." + std::string(kind.name);
    const std::size_t slot = static_cast<std::size_t>(port - 1);
    int& setOn = reading.optionSetOnLine[slot][*index];
    if (setOn != 0)
        return com + " is set again (first on line " + std::to_string(setOn) + ")";
    const OptionValue* chosen = ValueOf(kind, value);
    if (!chosen)
        return com + " is set to " + (value.empty() ? "nothing" : "\"" + std::string(value) + "\"") + ": it takes " +
               Listed(kind.values, &OptionValue::word, " or ");
    chosen->apply(reading.result.options[slot]);
    setOn = number;
    return std::nullopt;
}

// Takes one line into `reading`; what is wrong with it when it cannot.
std::optional<std::string> TakeLine(std::string_view line, int number, Reading& reading)
{
    const std::string_view content = Trimmed(line);
    if (content.empty() || content.front() == '#')
        return std::nullopt;
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos)
        return std::string("no \"=\": ") + kLineForm;
    const std::string_view name = Trimmed(content.substr(0, equals));
    const std::string_view value = Trimmed(content.substr(equals + 1));
    if (name.empty())
        return std::string("no port before \"=\": ") + kLineForm;
    const std::size_t dot = name.find('.');
    // ".flow" names no port at all: the problem quotes it whole.
    const std::string_view portName = dot == 0 ? name : name.substr(0, dot);
    const std::optional<int> port = PortNumber(portName);
    if (!port)
        return "\"" + std::string(portName) + "\" is not a port: the ports are COM1 to COM8";
    if (dot == std::string_view::npos)
        return TakePort(*port, value, number, reading);
    return TakeOption(*port, name, name.substr(dot + 1), value, number, reading);
}

constexpr std::uintmax_t kMaxFileSize = 64 * 1024;
// Problems said line by line; the rest are counted.
constexpr std::size_t kMaxProblemsSaid = 10;
constexpr std::size_t kPathLength = 1024;

PortsFile Unreadable(const fs::path& file, const std::string& why)
{
    PortsFile result;
    result.problems.push_back(sys::OutsideText(file.string(), kPathLength) + ": " + why + " (file ignored)");
    return result;
}

}  // namespace

fs::path PortsFilePath(const PortMap::Environment& environment)
{
    if (const std::optional<std::string> configHome = environment("XDG_CONFIG_HOME"); IsAbsolutePath(configHome))
        return fs::path(*configHome) / "tarvik/ports.conf";
    if (const std::optional<std::string> home = environment("HOME"); IsAbsolutePath(home))
        return fs::path(*home) / ".config/tarvik/ports.conf";
    return {};
}

PortsFile ReadPortsFile(const fs::path& file)
{
    if (file.empty())
        return {};
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (status.type() == fs::file_type::not_found)
        return {};
    // A folder says nothing, and a FIFO would hold the open until someone wrote to it.
    if (!ec && status.type() != fs::file_type::regular)
        return Unreadable(file, "not a plain file");
    // A few dozen lines say all it can; a file of gigabytes (a log written to the
    // wrong name) is not read at every open.
    if (const std::uintmax_t size = fs::file_size(file, ec); !ec && size > kMaxFileSize)
        return Unreadable(file, "larger than " + std::to_string(kMaxFileSize / 1024) + " KiB");
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "re"), &std::fclose);
    if (!in)
        return Unreadable(file, "cannot be read: " + sys::ErrnoText(errno));
    std::string text;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, in.get())) > 0;)
        text.append(block, n);
    std::istringstream lines(text);
    return ParsePortsFile(lines, file.string());
}

PortsFile ParsePortsFile(std::istream& text, const std::string& file)
{
    PortsFile result;
    Reading reading{result};
    std::string line;
    const std::string shownFile = sys::OutsideText(file, kPathLength);
    std::size_t unsaid = 0;
    for (int number = 1; std::getline(text, line); ++number) {
        if (number == 1 && line.starts_with(kByteOrderMark))
            line.erase(0, kByteOrderMark.size());
        const std::optional<std::string> what = TakeLine(line, number, reading);
        if (!what)
            continue;
        if (result.problems.size() < kMaxProblemsSaid)
            result.problems.push_back(shownFile + ":" + std::to_string(number) + ": " + sys::OutsideText(*what) +
                                      " (line ignored)");
        else
            ++unsaid;
    }
    // A file of something else than ports (a binary written to its name) is
    // said in a few lines, not in one per line of it.
    if (unsaid > 0)
        result.problems.push_back(shownFile + ": " + std::to_string(unsaid) + " more lines ignored");
    return result;
}

}  // namespace serial
