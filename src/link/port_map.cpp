// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "link/port_map.h"

#include "link/endpoint.h"
#include "link/ports_file.h"
#include "system/may_block.h"
#include "system/outside_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <linux/serial.h>
#include <linux/serial_core.h>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace serial {
namespace {

// A device path is quoted whole, its control bytes escaped: the full reason
// stays on standard error and with the lamp (its tooltip cuts it short).
constexpr std::size_t kShownPathLength = SIZE_MAX;

// Turns a port number into a device by trying the environment variable, then the ports file, then
// the position in a list built from sysfs and /dev. Tree does the reading of the file system under
// one root, UartPorts and Adapters use it to build the two halves of the list, and TargetFrom
// applies the precedence for one port. Target and Targets differ in how much they read before
// calling it. The order of the list is what gives a found device its number, so a change to a sort
// or a filter renumbers ports.
constexpr const char* kUartPrefix = "ttyS";
// Used just for adapters that have no by-id link; those with a link are taken whatever their tty
// is called.
constexpr const char* kAdapterPrefixes[] = {"ttyUSB", "ttyACM"};
// Hops from a tty's device up to the USB device that names the adapter:
// usb-serial port, interface, device.
constexpr int kNameSearchDepth = 3;

std::string Trimmed(std::string s)
{
    // The parameter is unsigned char because std::isspace is undefined for a negative char value.
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    // base() of the reverse iterator points one past the last character to keep. A string of
    // blanks is already empty here, so nothing is left to erase.
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

// First line of a small sysfs file; empty when it cannot be read.
std::string ReadLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    // Trimming matters to the callers: IsConsole compares the whole line with "Y", and UartType
    // rejects text after the number.
    return Trimmed(line);
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// "ttyS12" -> ("ttyS", 12); names without a number sort after those with one.
struct TtyName {
    std::string prefix;
    unsigned long number;
    std::string name;

    explicit TtyName(std::string n) : name(std::move(n))
    {
        // Walks back over the trailing digits, so a digit earlier in the name stays in the prefix.
        std::size_t digits = name.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
            --digits;
        prefix = name.substr(0, digits);
        // A name with no trailing digits gets the largest value, which puts it last within its
        // prefix.
        number = digits < name.size() ? std::strtoul(name.c_str() + digits, nullptr, 10) : ~0ul;
    }
    // Numbers compare as numbers, so ttyS2 comes before ttyS10. The full name breaks ties such as
    // ttyS1 and ttyS01. The tuple holds references and must not outlive this object.
    auto Key() const { return std::tie(prefix, number, name); }
};

// Names come in whatever order the file system gives, so callers sort. A folder that cannot be
// opened yields an empty list, and an error part-way keeps the names read so far.
std::vector<std::string> DirectoryNames(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// The name the kernel gives a UART type, where it is a well-known one.
std::string UartName(long type)
{
    struct Named {
        long type;
        const char* name;
    };
    static constexpr Named kNames[] = {
        {PORT_8250, "8250"},   {PORT_16450, "16450"},     {PORT_16550, "16550"}, {PORT_16550A, "16550A"},
        {PORT_16650, "16650"}, {PORT_16650V2, "16650V2"}, {PORT_16750, "16750"}, {PORT_16C950, "16C950"},
        {PORT_16850, "16850"}, {PORT_NS16550A, "16550A"}, {PORT_AMBA, "PL011"},
    };
    for (const Named& n : kNames)
        if (n.type == type)
            return std::string(n.name) + " UART";
    // A type outside the table still counts as a port; it just gets the general name.
    return "UART";
}

// Read access to /dev and /sys below one root. The set of active consoles is read once, at
// construction, while the other queries go to the file system at each call, so a Tree is meant to
// be short-lived.
class Tree {
public:
    explicit Tree(fs::path root) : m_root(std::move(root))
    {
        std::error_code ec;
        m_sys = fs::weakly_canonical(m_root / "sys", ec);
        // The file holds names separated by spaces: "tty0 ttyS0" gives the two entries tty0 and
        // ttyS0.
        std::istringstream active(ReadLine(ClassTty() / "console/active"));
        for (std::string word; active >> word;)
            m_activeConsoles.insert(word);
    }

    fs::path Dev(const std::string& name) const { return m_root / "dev" / name; }
    fs::path ClassTty() const { return m_root / "sys/class/tty"; }
    fs::path ById() const { return m_root / "dev/serial/by-id"; }

    // A link's target as a path in this tree: relative to the link's folder,
    // or, when absolute, inside the root.
    fs::path Resolve(const fs::path& link) const
    {
        std::error_code ec;
        const fs::path target = fs::read_symlink(link, ec);
        if (ec)
            return {};
        // With the root /tmp/t, a target /dev/ttyUSB0 becomes /tmp/t/dev/ttyUSB0. For a relative
        // one, ../../ttyUSB0 in /dev/serial/by-id becomes /dev/ttyUSB0. The path is worked out as
        // text, so the result need not exist.
        if (target.is_absolute())
            return (m_root / target.relative_path()).lexically_normal();
        return (link.parent_path() / target).lexically_normal();
    }

    bool IsConsole(const std::string& tty) const
    {
        // Either source is enough: the list read at construction or the tty's own console flag.
        return m_activeConsoles.contains(tty) || ReadLine(ClassTty() / tty / "console") == "Y";
    }

    // The UART type number of a serial-core tty; nothing when it has none.
    std::optional<long> UartType(const std::string& tty) const
    {
        const std::string text = ReadLine(ClassTty() / tty / "type");
        if (text.empty())
            return std::nullopt;
        char* end = nullptr;
        const long type = std::strtol(text.c_str(), &end, 10);
        // The whole text must be a number: "4" gives 4, while "4x" gives nothing.
        if (*end != '\0')
            return std::nullopt;
        return type;
    }

    // "FTDI FT232R USB UART": manufacturer and product of the USB device the
    // tty belongs to; empty when sysfs names none.
    std::string AdapterName(const std::string& tty) const
    {
        std::error_code ec;
        // The walk below needs the real device directory, since the parents of the class link's
        // path are not the parents of the device.
        fs::path dir = fs::canonical(ClassTty() / tty / "device", ec);
        if (ec)
            return {};
        // Hop 0 is the device directory itself, so at most four directories are looked at, and the
        // walk ends early on reaching the top of sysfs.
        for (int hop = 0; hop <= kNameSearchDepth && IsInside(dir, m_sys); ++hop, dir = dir.parent_path()) {
            const std::string product = ReadLine(dir / "product");
            if (product.empty())
                continue;
            const std::string maker = ReadLine(dir / "manufacturer");
            // Avoids a doubled maker: "FTDI" and "FT232R USB UART" are joined, but a product that
            // already begins with the maker's name is used alone.
            return maker.empty() || StartsWith(product, maker) ? product : maker + " " + product;
        }
        return {};
    }

private:
    static bool IsInside(const fs::path& dir, const fs::path& top)
    {
        // Compares whole path components, so /sys2 is not inside /sys. The top itself does not
        // count as inside, which stops the walk there.
        return dir != top && std::mismatch(top.begin(), top.end(), dir.begin(), dir.end()).first == top.end();
    }

    fs::path m_root;
    // Resolved because AdapterName compares it with a canonical path; an unresolved link in the
    // root would make the two prefixes differ.
    fs::path m_sys;  // <root>/sys with its links resolved
    std::set<std::string> m_activeConsoles;
};

std::vector<SerialDevice> UartPorts(const Tree& tree)
{
    std::vector<std::pair<TtyName, long>> uarts;
    for (const std::string& name : DirectoryNames(tree.ClassTty())) {
        // A tty without a readable type is dropped here, which separates serial-core ports from
        // the other entries of the class folder.
        const std::optional<long> type = tree.UartType(name);
        if (type && *type != PORT_UNKNOWN && !tree.IsConsole(name))
            uarts.emplace_back(TtyName(name), *type);
    }
    // False sorts before true, so ttyS names come first and the remaining prefixes follow
    // alphabetically.
    const auto order = [](const TtyName& t) { return std::tuple(t.prefix != kUartPrefix, t.Key()); };
    std::sort(uarts.begin(), uarts.end(),
              [&](const auto& a, const auto& b) { return order(a.first) < order(b.first); });
    std::vector<SerialDevice> ports;
    for (const auto& [tty, type] : uarts) {
        const std::string node = tree.Dev(tty.name).string();
        // A UART has no separate stable link, so the path to open and the node are the same.
        ports.push_back({node, node, UartName(type)});
    }
    return ports;
}

std::vector<SerialDevice> Adapters(const Tree& tree)
{
    std::vector<std::string> ids = DirectoryNames(tree.ById());
    std::sort(ids.begin(), ids.end());
    std::vector<SerialDevice> adapters;
    // Ttys already listed through a by-id link, so that the second pass does not list them again.
    std::set<std::string> named;
    for (const std::string& id : ids) {
        const fs::path link = tree.ById() / id;
        std::error_code ec;
        const fs::path node = tree.Resolve(link);
        // fs::exists follows the link, so it tests the device node and not the link.
        if (node.empty() || !fs::exists(link, ec))
            continue;  // a link left behind by a device that has gone
        const std::string tty = node.filename().string();
        const std::string name = tree.AdapterName(tty);
        // The link is what gets opened, as it keeps naming the same adapter when the node's number
        // changes. The id stands in when sysfs gives no product.
        adapters.push_back({link.string(), node.string(), name.empty() ? id : name});
        named.insert(tty);
    }
    std::vector<TtyName> unnamed;
    for (const std::string& tty : DirectoryNames(tree.ClassTty())) {
        const bool adapter = std::any_of(std::begin(kAdapterPrefixes), std::end(kAdapterPrefixes),
                                         [&](const char* prefix) { return StartsWith(tty, prefix); });
        std::error_code ec;
        // A sysfs entry whose device node is absent is skipped, since there would be nothing to
        // open.
        if (adapter && !named.contains(tty) && fs::exists(tree.Dev(tty), ec))
            unnamed.emplace_back(tty);
    }
    std::sort(unnamed.begin(), unnamed.end(), [](const TtyName& a, const TtyName& b) { return a.Key() < b.Key(); });
    for (const TtyName& tty : unnamed) {
        const std::string node = tree.Dev(tty.name).string();
        adapters.push_back({node, node, tree.AdapterName(tty.name)});
    }
    return adapters;
}

}  // namespace

std::string PortTarget::Label() const
{
    const std::string com = "COM" + std::to_string(port);
    const std::string shown = sys::OutsideText(device.node.empty() ? device.path : device.node, kShownPathLength);
    return shown.empty() ? com : com + " (" + shown + ")";
}

std::string PortTarget::Describe() const
{
    const std::string com = "COM" + std::to_string(port);
    switch (source) {
    case Source::Environment:
        return com + ": " + sys::OutsideText(device.path, kShownPathLength) + " (" + variable + ")";
    case Source::File:
        return com + ": " + sys::OutsideText(device.path, kShownPathLength) + " (" +
               sys::OutsideText(fs::path(portsFile).filename().string()) + ")";
    case Source::Found:
        return com + ": " + sys::OutsideText(device.node, kShownPathLength) +
               (device.name.empty() ? "" : ", " + sys::OutsideText(device.name));
    case Source::Nothing: break;
    }
    return com + ": no serial device";
}

std::optional<std::string> PortMap::ProcessEnvironment(const std::string& variable)
{
    // A variable set to nothing gives an empty string here, not nullopt; TargetFrom treats the two
    // alike.
    if (const char* value = std::getenv(variable.c_str()))
        return std::string(value);
    return std::nullopt;
}

PortMap::PortMap(fs::path root, Environment environment)
    : PortMap(std::move(root), environment, PortsFilePath(environment))
{
}

PortMap::PortMap(fs::path root, Environment environment, fs::path portsFile)
    : m_root(std::move(root)), m_environment(std::move(environment)), m_portsFile(std::move(portsFile))
{
}

std::vector<SerialDevice> PortMap::SerialDevices() const
{
    TARVIK_ASSERT_MAY_BLOCK();
    const Tree tree(m_root);
    // UARTs go first: with two UARTs and one adapter, the adapter is at index 2 and so is COM3.
    std::vector<SerialDevice> devices = UartPorts(tree);
    std::vector<SerialDevice> adapters = Adapters(tree);
    devices.insert(devices.end(), adapters.begin(), adapters.end());
    return devices;
}

PortTarget PortMap::Target(int port) const
{
    TARVIK_ASSERT_MAY_BLOCK();
    // Settled before any file is read; the result has source Nothing but still carries the number
    // and variable name.
    if (port < 1 || port > kPortCount)
        return TargetFrom(port, {}, {});
    const PortsFile file = ReadPortsFile(m_portsFile);
    // A port the variable or the file names is settled without reading the tree.
    if (PortTarget target = TargetFrom(port, file, {}); target.source != PortTarget::Source::Nothing)
        return target;
    return TargetFrom(port, file, SerialDevices());
}

std::vector<PortTarget> PortMap::Targets() const
{
    TARVIK_ASSERT_MAY_BLOCK();
    const PortsFile file = ReadPortsFile(m_portsFile);
    // Read once for all eight ports, so an adapter plugged in meanwhile cannot shift some of them
    // and not others.
    const std::vector<SerialDevice> found = SerialDevices();
    std::vector<PortTarget> targets;
    for (int port = 1; port <= kPortCount; ++port)
        targets.push_back(TargetFrom(port, file, found));
    return targets;
}

PortTarget PortMap::TargetFrom(int port, const PortsFile& file, const std::vector<SerialDevice>& found) const
{
    PortTarget target;
    target.port = port;
    target.variable = "TARVIK_COM" + std::to_string(port);
    target.portsFile = m_portsFile.string();
    if (port < 1 || port > kPortCount)
        return target;
    target.problems = file.problems;
    // The options belong to the port, so they hold whoever names its device.
    target.options = file.options[static_cast<std::size_t>(port - 1)];
    // An empty variable names no device, as if it were not set.
    // The variable wins even when it is malformed: the port then stays closed
    // with the reason, rather than open another device the user did not name.
    if (std::optional<std::string> mapped = m_environment(target.variable); mapped && !mapped->empty()) {
        std::string why;
        const std::optional<Endpoint> endpoint = ParseEndpoint(*mapped, &why);
        target.source = PortTarget::Source::Environment;
        target.device.path = endpoint ? endpoint->Text() : *mapped;
        return target;
    }
    const std::size_t index = static_cast<std::size_t>(port - 1);
    if (!file.ports[index].empty()) {
        target.source = PortTarget::Source::File;
        target.device.path = file.ports[index];
        return target;
    }
    if (index < found.size()) {
        target.source = PortTarget::Source::Found;
        target.device = found[index];
    }
    return target;
}

}  // namespace serial
