// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The port map against fake /dev and /sys trees: which device each COMn is,
// in which order, with which name, and that finding them opens nothing.
#include "link/port_map.h"
#include "fake_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sys/inotify.h>
#include <unistd.h>

using serial::PortMap;
using serial::PortTarget;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// An environment in which only the given variables are set.
PortMap::Environment Environment(std::map<std::string, std::string> variables = {})
{
    // The lambda keeps its own copy of the variables, so a map may be given a temporary
    // Environment(...) and still look names up long after that call has returned.
    return [variables](const std::string& name) -> std::optional<std::string> {
        const auto it = variables.find(name);
        // A variable that is not listed comes back as nullopt, one listed with "" as an empty
        // string. AnEmptyVariableNamesNoDevice needs that difference to reach the port map.
        if (it == variables.end())
            return std::nullopt;
        return it->second;
    };
}

// Keeps the last part of each node's path, so <root>/dev/ttyUSB0 becomes ttyUSB0 and the tables
// need not know where the fake tree lies. The order is passed on unchanged, because the order is
// what PortOrder checks.
std::vector<std::string> NodesOf(const std::vector<serial::SerialDevice>& devices)
{
    std::vector<std::string> nodes;
    for (const serial::SerialDevice& d : devices)
        nodes.push_back(std::filesystem::path(d.node).filename().string());
    return nodes;
}

// An adapter whose maker, the third field, stays empty: its name can then come only from the
// product or, failing that, from the by-id link. An empty byId stands for an adapter without such
// a link.
FakeTree::Adapter Usb(std::string tty, std::string byId, std::string product = "")
{
    return {std::move(tty), std::move(byId), "", std::move(product), ""};
}

// ---------------------------------------------------------------------------
// Which devices are ports, and in which order

struct OrderCase {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // only letters, digits and underscores.
    const char* name;
    // Runs in the test body on a tree made for that case alone, not while the table is being set
    // up, so no case sees another's devices.
    std::function<void(FakeTree&)> build;
    std::vector<std::string> nodes;  // in port order
};

// Needs no members: the tree is local to the test body, and the parameter brings the rest.
class PortOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(PortOrder, FollowsUartsThenAdaptersByTheirStableNames)
{
    FakeTree tree;
    GetParam().build(tree);
    // The match is by position and by count. A device that should have been left out therefore
    // fails the case just as a wrong order does, and an empty list demands that nothing is found.
    EXPECT_THAT(NodesOf(PortMap(tree.Root(), Environment()).SerialDevices()), ElementsAreArray(GetParam().nodes));
}

// Most rows add their devices in another order than the one expected, so that neither the order of
// creation nor plain text sorting could pass by luck.
INSTANTIATE_TEST_SUITE_P(Table, PortOrder,
                         testing::Values(OrderCase{"NothingAtAll", [](FakeTree&) {}, {}},
                                         OrderCase{"UartsOfTypeZeroHaveNoHardware",
                                                   [](FakeTree& t) {
                                                       // All four have type 0 and take up no port number,
                                                       // so the adapter is the first port and not the
                                                       // fifth.
                                                       for (int n = 0; n < 4; ++n)
                                                           t.AddUart("ttyS" + std::to_string(n), 0);
                                                       t.AddAdapter(
                                                           Usb("ttyUSB0", "usb-FTDI_FT232R_USB_UART_A1-if00-port0"));
                                                   },
                                                   {"ttyUSB0"}},
                                         OrderCase{"UartsByNumberNotByText",
                                                   [](FakeTree& t) {
                                                       // As text "ttyS10" sorts before "ttyS2", by number 2
                                                       // comes before 10. ttyS1 would lead in either order
                                                       // but has type 0, which leaves ttyS2, ttyS10.
                                                       t.AddUart("ttyS10", 4);
                                                       t.AddUart("ttyS2", 4);
                                                       t.AddUart("ttyS1", 0);
                                                   },
                                                   {"ttyS2", "ttyS10"}},
                                         OrderCase{"UartsBeforeAdapters",
                                                   [](FakeTree& t) {
                                                       // The adapter is added first and still comes second:
                                                       // a UART goes ahead of it whatever the order of
                                                       // creation.
                                                       t.AddAdapter(Usb("ttyUSB0", "usb-A-if00-port0"));
                                                       t.AddUart("ttyS3", 4);
                                                   },
                                                   {"ttyS3", "ttyUSB0"}},
                                         OrderCase{"OtherUartKindsAfterTtyS",
                                                   [](FakeTree& t) {
                                                       // ttyAMA0 is added first and also sorts first as
                                                       // text, so the expected order holds only if the ttyS
                                                       // kind is put ahead of the other UART kinds.
                                                       t.AddUart("ttyAMA0", 32);
                                                       t.AddUart("ttyS0", 4);
                                                   },
                                                   {"ttyS0", "ttyAMA0"}},
                                         OrderCase{"TheConsoleMarkedInItsOwnFileIsLeftOut",
                                                   [](FakeTree& t) {
                                                       // With type 4 this UART would be the first port; the
                                                       // third argument, its console mark, is the one thing
                                                       // that keeps it out.
                                                       t.AddUart("ttyS0", 4, true);
                                                       t.AddUart("ttyS1", 4);
                                                   },
                                                   {"ttyS1"}},
                                         OrderCase{"TheConsoleListedByTheKernelIsLeftOut",
                                                   [](FakeTree& t) {
                                                       // Neither UART carries a mark of its own here. The
                                                       // kernel's list holds two names parted by a space,
                                                       // and the serial one is the second, so the list has
                                                       // to be taken apart into words.
                                                       t.AddUart("ttyS0", 4);
                                                       t.AddUart("ttyS1", 4);
                                                       t.SetActiveConsoles("tty0 ttyS1");
                                                   },
                                                   {"ttyS0"}},
                                         OrderCase{"TtysWithoutATypeAreNoUarts",
                                                   [](FakeTree& t) {
                                                       t.AddPlainTty("tty1");
                                                       // Has a UART's name but no type, which shows that
                                                       // the name alone does not make a port.
                                                       t.AddPlainTty("ttyS5");
                                                   },
                                                   {}},
                                         OrderCase{"AdaptersInTheOrderOfTheirByIdNamesNotTheirNodes",
                                                   [](FakeTree& t) {
                                                       // The links sort as Alpha, Mid, Zeta, which gives
                                                       // ttyUSB1, ttyACM0, ttyUSB0. Sorting by node would
                                                       // put ttyUSB0 ahead of ttyUSB1.
                                                       t.AddAdapter(Usb("ttyUSB0", "usb-Zeta_Bridge_Z9-if00-port0"));
                                                       t.AddAdapter(Usb("ttyUSB1", "usb-Alpha_Cable_A1-if00-port0"));
                                                       t.AddAdapter(Usb("ttyACM0", "usb-Mid_Board_M5-if00"));
                                                   },
                                                   {"ttyUSB1", "ttyACM0", "ttyUSB0"}},
                                         OrderCase{"AdaptersWithoutAByIdNameComeLastByNumber",
                                                   [](FakeTree& t) {
                                                       // The adapter with a link leads although its number
                                                       // is 9. The others follow by number: 2, 2, 10, with
                                                       // ttyACM2 ahead of ttyUSB2 where the numbers are
                                                       // equal. Sorted as text, ttyUSB10 would come before
                                                       // ttyUSB2.
                                                       t.AddAdapter(Usb("ttyUSB10", ""));
                                                       t.AddAdapter(Usb("ttyACM2", ""));
                                                       t.AddAdapter(Usb("ttyUSB9", "usb-Named-if00-port0"));
                                                       t.AddAdapter(Usb("ttyUSB2", ""));
                                                   },
                                                   {"ttyUSB9", "ttyACM2", "ttyUSB2", "ttyUSB10"}},
                                         OrderCase{"AByIdLinkLeftBehindByAnUnpluggedAdapterIsNoPort",
                                                   [](FakeTree& t) {
                                                       const FakeTree::Adapter gone =
                                                           Usb("ttyUSB0", "usb-Gone-if00-port0");
                                                       t.AddAdapter(gone);
                                                       // Takes away the node alone. The by-id link stays
                                                       // and leads to a file that is no longer there, and
                                                       // such a link must not use up a port number.
                                                       std::filesystem::remove(t.Dev("ttyUSB0"));
                                                   },
                                                   {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Names

struct NameCase {
    const char* name;
    // In order: the node's name, the by-id name, the maker, the product, and a last field that is
    // empty in every row.
    FakeTree::Adapter adapter;
    std::string expected;
};

class AdapterName : public testing::TestWithParam<NameCase> {};

TEST_P(AdapterName, ComesFromTheUsbDeviceElseTheByIdName)
{
    FakeTree tree;
    tree.AddAdapter(GetParam().adapter);
    const std::vector<serial::SerialDevice> devices = PortMap(tree.Root(), Environment()).SerialDevices();
    // Stops the test here if the adapter was not found, since devices[0] below would otherwise
    // read past the end of an empty list.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, GetParam().expected);
}

// The rows go down the sources in turn. Maker and product are joined by a space; the product
// stands alone if it already begins with the maker, as in "Prolific USB-Serial Controller", or if
// there is no maker; without either the by-id name is used; with nothing at all the name stays
// empty, and the adapter is still a port.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterName,
    testing::Values(NameCase{"UsbSerialMakerAndProduct",
                             {"ttyUSB0", "usb-FTDI_X-if00-port0", "FTDI", "FT232R USB UART", ""},
                             "FTDI FT232R USB UART"},
                    NameCase{"AcmOnTheInterfaceItself",
                             {"ttyACM0", "usb-Arduino-if00", "Arduino (www.arduino.cc)", "Uno R3", ""},
                             "Arduino (www.arduino.cc) Uno R3"},
                    NameCase{"ProductThatAlreadyNamesItsMaker",
                             {"ttyUSB0", "usb-Prolific-if00-port0", "Prolific", "Prolific USB-Serial Controller", ""},
                             "Prolific USB-Serial Controller"},
                    NameCase{"ProductWithoutMaker",
                             {"ttyUSB0", "usb-CP2102-if00-port0", "", "CP2102 USB to UART", ""},
                             "CP2102 USB to UART"},
                    NameCase{"NoStringsGivesTheByIdName",
                             {"ttyUSB0", "usb-1a86_USB_Serial-if00-port0", "", "", ""},
                             "usb-1a86_USB_Serial-if00-port0"},
                    NameCase{"NoStringsAndNoByIdGivesNoName", {"ttyUSB0", "", "", "", ""}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UartName, NamesWellKnownTypesAndSaysUartForTheRest)
{
    FakeTree tree;
    tree.AddUart("ttyS0", 4);
    // Type 99 gets no name of its own, but it is not 0, so the UART counts as hardware and becomes
    // the second port under the plain name "UART".
    tree.AddUart("ttyS1", 99);
    const std::vector<serial::SerialDevice> devices = PortMap(tree.Root(), Environment()).SerialDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "16550A UART");
    EXPECT_EQ(devices[1].name, "UART");
    // A UART has no by-id link, so what is opened is the node itself, unlike the adapters in the
    // next test.
    EXPECT_EQ(devices[0].path, tree.Dev("ttyS0"));
}

// ---------------------------------------------------------------------------
// Port numbers

TEST(PortTargets, ComNIsTheNthDeviceAndNothingPastTheLast)
{
    FakeTree tree;
    // Type 0 again, so COM1 falls to the first adapter. "usb-FTDI..." sorts before "usb-Wch...",
    // which makes ttyACM0 COM2.
    tree.AddUart("ttyS0", 0);
    tree.AddAdapter({"ttyUSB0", "usb-FTDI_FT232R_USB_UART_A1-if00-port0", "FTDI", "FT232R USB UART", ""});
    tree.AddAdapter(Usb("ttyACM0", "usb-Wch_Board-if00", "Board"));
    const std::vector<PortTarget> targets = PortMap(tree.Root(), Environment()).Targets();

    // There is one entry for each port, with or without a device, so COMn sits at index n - 1. The
    // check has to stop the test, because the lines below index up to 7.
    ASSERT_EQ(targets.size(), 8u);
    EXPECT_EQ(targets[0].port, 1);
    EXPECT_EQ(targets[0].source, PortTarget::Source::Found);
    // An adapter is opened through its by-id link, which names the same adapter after a replug.
    EXPECT_EQ(targets[0].device.path, tree.ById("usb-FTDI_FT232R_USB_UART_A1-if00-port0"));
    EXPECT_EQ(targets[0].device.node, tree.Dev("ttyUSB0"));
    // Describe() and Label() show the node, which is short, and not the long by-id path that is
    // opened. Label() leaves out the device's name.
    EXPECT_EQ(targets[0].Describe(), "COM1: " + tree.Dev("ttyUSB0") + ", FTDI FT232R USB UART");
    EXPECT_EQ(targets[0].Label(), "COM1 (" + tree.Dev("ttyUSB0") + ")");
    EXPECT_EQ(targets[1].Describe(), "COM2: " + tree.Dev("ttyACM0") + ", Board");
    // Two devices were found, so ports 3 to 8 remain. They stay in the list with an empty path and
    // a text of their own.
    for (int port = 3; port <= 8; ++port) {
        const PortTarget& t = targets[static_cast<std::size_t>(port - 1)];
        EXPECT_EQ(t.source, PortTarget::Source::Nothing) << port;
        EXPECT_EQ(t.device.path, "") << port;
        EXPECT_EQ(t.Describe(), "COM" + std::to_string(port) + ": no serial device");
    }
}

TEST(PortTargets, TheEnvironmentWinsPortByPort)
{
    FakeTree tree;
    tree.AddAdapter(Usb("ttyUSB0", "usb-A-if00-port0"));
    tree.AddAdapter(Usb("ttyUSB1", "usb-B-if00-port0"));
    // One variable covers a port that also has an adapter, the other a port past the last of the
    // two adapters.
    const PortMap map(tree.Root(), Environment({{"TARVIK_COM1", "/tmp/ttyV0"}, {"TARVIK_COM5", "/dev/ttyX"}}));

    const PortTarget com1 = map.Target(1);
    EXPECT_EQ(com1.source, PortTarget::Source::Environment);
    EXPECT_EQ(com1.device.path, "/tmp/ttyV0");
    // The variable's name stands where a found device would show its product, so the user can tell
    // where the path came from.
    EXPECT_EQ(com1.Describe(), "COM1: /tmp/ttyV0 (TARVIK_COM1)");
    EXPECT_EQ(com1.Label(), "COM1 (/tmp/ttyV0)");
    // A port without a variable keeps its place in the order of the devices.
    EXPECT_EQ(map.Target(2).device.node, tree.Dev("ttyUSB1"));
    // Two adapters reach only as far as COM2, so COM5 exists through its variable alone. Target(5)
    // and entry 4 of the list have to agree on it.
    EXPECT_EQ(map.Target(5).device.path, "/dev/ttyX");
    EXPECT_EQ(map.Targets()[4].device.path, "/dev/ttyX");
}

TEST(PortTargets, AnEmptyVariableNamesNoDevice)
{
    FakeTree tree;
    tree.AddAdapter(Usb("ttyUSB0", "usb-A-if00-port0"));
    // Both variables are set but empty, and both ports are mapped as if they were not: COM1 falls
    // back to the adapter, COM2 has no second adapter to fall back to.
    const PortMap map(tree.Root(), Environment({{"TARVIK_COM1", ""}, {"TARVIK_COM2", ""}}));
    EXPECT_EQ(map.Target(1).source, PortTarget::Source::Found);
    EXPECT_EQ(map.Target(1).device.node, tree.Dev("ttyUSB0"));
    EXPECT_EQ(map.Target(2).source, PortTarget::Source::Nothing);
}

TEST(PortTargets, NumbersOutsideOneToEightLeadNowhereEvenWithAVariable)
{
    FakeTree tree;
    tree.AddAdapter(Usb("ttyUSB0", "usb-A-if00-port0"));
    // The variables carry the names that 0 and 9 would give, so the test fails if the range is
    // checked only after the variable has been looked up.
    const PortMap map(tree.Root(), Environment({{"TARVIK_COM0", "/dev/x"}, {"TARVIK_COM9", "/dev/y"}}));
    for (int port : {0, 9, -1, 200}) {
        EXPECT_EQ(map.Target(port).source, PortTarget::Source::Nothing) << port;
        EXPECT_EQ(map.Target(port).device.path, "") << port;
    }
}

TEST(PortTargets, AreReadAfreshSoAnAdapterPluggedInLaterIsFound)
{
    FakeTree tree;
    // Made while the tree is still empty and kept through the test: a map that listed its devices
    // when it was made would miss the adapter added below.
    const PortMap map(tree.Root(), Environment());
    EXPECT_EQ(map.Target(1).source, PortTarget::Source::Nothing);

    // Kept in a variable because RemoveAdapter() is given the same description that AddAdapter()
    // was.
    const FakeTree::Adapter adapter = Usb("ttyUSB0", "usb-Late-if00-port0", "Late Cable");
    tree.AddAdapter(adapter);
    EXPECT_EQ(map.Target(1).device.node, tree.Dev("ttyUSB0"));
    EXPECT_EQ(map.Target(1).device.name, "Late Cable");

    tree.RemoveAdapter(adapter);
    EXPECT_EQ(map.Target(1).source, PortTarget::Source::Nothing);
}

// The ports file's options belong to COMn: a port that takes its device from
// the file, from TARVIK_COM<n> or from the devices found opens as the file says.
TEST(PortTargets, CarryTheOptionsOfThePortsFileWhoeverNamesTheDevice)
{
    using serial::FlowControl;
    using serial::PortOptions;
    FakeTree tree;
    tree.AddAdapter(Usb("ttyUSB0", "usb-A-if00-port0"));
    const std::filesystem::path file = tree.Root() / "ports.conf";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the map can read it.
    std::ofstream(file) << "COM1.flow = rtscts\nCOM1.dtr = off\n"
                           "COM2 = /dev/ttyACM7\nCOM2.rts = off\n"
                           "COM3 = /dev/from-file\nCOM3.flow = none\nCOM3.dtr = off\n";
    // The file is handed over by its path, so where the environment would place a ports file plays
    // no part here.
    const PortMap map(tree.Root(), Environment({{"TARVIK_COM3", "/tmp/ttyV0"}}), file);

    struct Expected {
        int port;
        PortTarget::Source source;
        // Members that a row does not name keep their defaults, so a row with only dtrAtOpen =
        // false also checks that RTS was left on.
        PortOptions options;
    };
    // COM1 has only option lines and takes the adapter. COM2 takes both device and options from
    // the file. COM3's device comes from the variable, yet its flow and DTR still come from the
    // file. COM4 has no line and keeps the defaults.
    const Expected expected[] = {
        {1, PortTarget::Source::Found, {.flow = FlowControl::RtsCts, .dtrAtOpen = false}},
        {2, PortTarget::Source::File, {.flow = std::nullopt, .rtsAtOpen = false}},
        {3, PortTarget::Source::Environment, {.flow = FlowControl::None, .dtrAtOpen = false}},
        {4, PortTarget::Source::Nothing, {}},
    };
    const std::vector<PortTarget> targets = map.Targets();
    // The single look-up and the full list are checked against the same row, as each has to attach
    // the options.
    for (const Expected& e : expected) {
        const PortTarget one = map.Target(e.port);
        const PortTarget& listed = targets[static_cast<std::size_t>(e.port - 1)];
        EXPECT_EQ(one.source, e.source) << "COM" << e.port;
        EXPECT_EQ(one.options, e.options) << "COM" << e.port;
        EXPECT_EQ(listed.options, e.options) << "COM" << e.port << " in the list";
    }
}

TEST(PortTargets, TheProcessEnvironmentIsReadThroughGetenv)
{
    // This changes the environment of the whole test process, so the variable has a name that
    // belongs to no port, and it is removed again below, which also sets up the unset case.
    ASSERT_EQ(setenv("TARVIK_PORT_MAP_TEST", "/dev/somewhere", 1), 0);
    EXPECT_EQ(PortMap::ProcessEnvironment("TARVIK_PORT_MAP_TEST"), "/dev/somewhere");
    unsetenv("TARVIK_PORT_MAP_TEST");
    EXPECT_EQ(PortMap::ProcessEnvironment("TARVIK_PORT_MAP_TEST"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Finding the ports touches no device

TEST(PortMapSafety, OpensNoDeviceNodeWhileFindingThePorts)
{
    // One device of each sort: a working UART, one of type 0, an adapter with a by-id link and one
    // without.
    FakeTree tree;
    tree.AddUart("ttyS0", 4);
    tree.AddUart("ttyS1", 0);
    tree.AddAdapter(Usb("ttyUSB0", "usb-A-if00-port0", "A"));
    tree.AddAdapter(Usb("ttyACM0", ""));
    // Non-blocking, so that the read loop below ends once the queue is empty; a blocking read
    // would wait forever when nothing was opened, which is the result hoped for.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch starts only after the tree is built, so creating the fake nodes is not counted.
    // Watching the folder reports opens and reads of the entries directly in it, by name.
    ASSERT_GE(inotify_add_watch(watch, tree.Dev("").c_str(), IN_OPEN | IN_ACCESS), 0);

    const std::vector<PortTarget> targets = PortMap(tree.Root(), Environment()).Targets();
    // The ports are ttyS0, ttyUSB0 and ttyACM0, so index 2 is the last one. Without this check a
    // map that looked at nothing would pass too.
    ASSERT_EQ(targets[2].source, PortTarget::Source::Found);  // it did find them

    // The events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buffer[4096];
    std::vector<std::string> opened;
    // One read may bring several events. An empty queue gives -1, which ends the loop because n is
    // signed.
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // An event about the watched folder itself has no name and a len of 0; one about a
            // subfolder has IN_ISDIR set. What is left is a node that was opened or read.
            if ((event->mask & IN_ISDIR) == 0 && event->len > 0)
                opened.emplace_back(event->name);  // listing a folder opens it; a node must never be
            // Events vary in size: the fixed part is followed by len bytes of name and padding,
            // and both must be skipped to land on the next event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    EXPECT_THAT(opened, testing::IsEmpty());
}

}  // namespace
