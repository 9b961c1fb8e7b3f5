// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "link/ports_file.h"

#include "link/endpoint.h"
#include "system/errno_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace serial {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // what some editors put before UTF-8 text
constexpr const char* kLineForm = "a line says COMn = a device path, rfc2217://host:port or tcp://host:port";

std::string_view Trimmed(std::string_view text)
{
    // A file written on Windows ends its lines with CR LF; the CR goes here.
    constexpr std::string_view kBlanks = " \t\r\f\v";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool IsAbsolutePath(const std::optional<std::string>& value)
{
    return value && !value->empty() && value->front() == '/';
}

// "COM3", "com3" -> 3; nothing for any other name, COM0 and COM9 included.
std::optional<int> PortNumber(std::string_view name)
{
    if (name.size() != 4)
        return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != "com"[i])
            return std::nullopt;
    const int number = name[3] - '0';
    if (number < 1 || number > PortMap::kPortCount)
        return std::nullopt;
    return number;
}

// The file as far as it has been read: what each port is set to and on which line.
struct Reading {
    PortsFile& result;
    std::array<int, PortMap::kPortCount> setOnLine{};  // 0: not set yet
};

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
    const std::optional<int> port = PortNumber(name);
    if (!port)
        return "\"" + std::string(name) + "\" is not a port: the ports are COM1 to COM8";
    const std::string com = "COM" + std::to_string(*port);
    int& setOn = reading.setOnLine[static_cast<std::size_t>(*port - 1)];
    if (setOn != 0)
        return com + " is set again (first on line " + std::to_string(setOn) + ")";
    if (value.empty())
        return com + " is set to nothing";
    std::string why;
    const std::optional<Endpoint> endpoint = ParseEndpoint(value, &why);
    if (!endpoint)
        return com + ": " + why;
    reading.result.ports[static_cast<std::size_t>(*port - 1)] = endpoint->Text();
    setOn = number;
    return std::nullopt;
}

constexpr std::uintmax_t kMaxFileSize = 64 * 1024;

PortsFile Unreadable(const fs::path& file, const std::string& why)
{
    PortsFile result;
    result.problems.push_back(file.string() + ": " + why + " (file ignored)");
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
    // Eight lines say all it can; a file of gigabytes (a log written to the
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
    for (int number = 1; std::getline(text, line); ++number) {
        if (number == 1 && line.starts_with(kByteOrderMark))
            line.erase(0, kByteOrderMark.size());
        if (const std::optional<std::string> what = TakeLine(line, number, reading))
            result.problems.push_back(file + ":" + std::to_string(number) + ": " + *what + " (line ignored)");
    }
    return result;
}

}  // namespace serial
