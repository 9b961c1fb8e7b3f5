// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The ports file through the port map: which lines set a port, which are left
// out and why, and how the file stands between the variables and the devices
// found. The files are written into a fake tree's folder, never the user's own.
#include "link/port_map.h"
#include "link/serial_link.h"
#include "link/ports_file.h"
#include "fake_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using serial::PortMap;
using serial::PortTarget;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace fs = std::filesystem;

namespace serial {
// For a readable failure: "{flow: none, dtr: off, rts: on}".
void PrintTo(const PortOptions& options, std::ostream* out)
{
    // Indexed by the value of FlowControl, so the words must stand in the order of its
    // enumerators; a new enumerator needs its word here, or the index runs past the end. PrintTo
    // is in namespace serial because gtest finds it through the namespace of its argument.
    constexpr const char* kFlowWords[] = {"xonxoff", "none", "rtscts"};
    *out << "{flow: " << (options.flow ? kFlowWords[static_cast<int>(*options.flow)] : "not set")
         << ", dtr: " << (options.dtrAtOpen ? "on" : "off") << ", rts: " << (options.rtsAtOpen ? "on" : "off") << "}";
}
}  // namespace serial

namespace {

using Variables = std::map<std::string, std::string>;

PortMap::Environment Environment(Variables variables)
{
    // The function owns the variables, so it can outlive the call that made it, as it does inside
    // the map that Map() returns.
    return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
        const auto it = variables.find(name);
        // Not set and set to "" are kept apart: AnEmptyVariableLeavesItToTheFile and
        // EmptyConfigHome both depend on the empty string being passed on.
        if (it == variables.end())
            return std::nullopt;
        return it->second;
    };
}

void Write(const fs::path& file, const std::string& text)
{
    // A stream creates the file but not the folders above it, and the fake tree has no
    // config/tarvik of its own.
    fs::create_directories(file.parent_path());
    // Binary mode keeps the bytes as given, including "\r\n" and a byte order mark. An earlier
    // file is replaced as a whole, and the temporary stream closes it before the function returns.
    std::ofstream(file, std::ios::binary) << text;
}

// Two adapters found in the tree: the ports the file does not name go to them.
constexpr const char* kFirstAdapter = "usb-Alpha-if00-port0";
// Sorts after the first one, so without a file or a variable Alpha is COM1, Beta is COM2, and COM3
// onwards lead nowhere.
constexpr const char* kSecondAdapter = "usb-Beta-if00-port0";

class PortsFileFixture : public testing::Test {
protected:
    // Adds the adapters but no ports file, so a test that writes none checks the case of a missing
    // file.
    PortsFileFixture()
    {
        tree.AddAdapter({"ttyUSB0", kFirstAdapter, "", "Alpha", ""});
        tree.AddAdapter({"ttyUSB1", kSecondAdapter, "", "Beta", ""});
    }
    fs::path PortsFile() const { return tree.Root() / "config/tarvik/ports.conf"; }
    // Hands the map the path of the file outright, so variables such as HOME have no say here. The
    // file need not exist yet when the map is made.
    PortMap Map(Variables variables = {}) const
    {
        return PortMap(tree.Root(), Environment(std::move(variables)), PortsFile());
    }

    // Made anew for each test, as gtest builds a fixture per test, so no ports file is carried
    // over from one table row to the next.
    FakeTree tree;
};

// ---------------------------------------------------------------------------
// A table of files

struct Problem {
    // Counted from 1, with comments and blank lines included, so that it is the number an editor
    // shows.
    int line;
    std::string what;  // part of what the line says is wrong
};

// Each problem names the file and the line, says what is wrong and ends the
// same way; none carries a control byte to the terminal that shows it.
void ExpectProblems(const std::vector<std::string>& problems, const std::vector<Problem>& expected,
                    const std::string& file)
{
    // The loop indexes both lists with the same i, so a different count must end the helper here.
    // ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(problems.size(), expected.size()) << testing::PrintToString(problems);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& problem = problems[i];
        const std::string where = file + ":" + std::to_string(expected[i].line) + ": ";
        EXPECT_EQ(problem.rfind(where, 0), 0u) << "names the file and the line: " << problem;
        EXPECT_THAT(problem, HasSubstr(expected[i].what));
        EXPECT_THAT(problem, testing::EndsWith("(line ignored)"));
        // Where char is signed, the bytes of a UTF-8 character are negative and would pass for
        // less than 0x20; the test for c >= 0 keeps them from being taken for control bytes.
        EXPECT_FALSE(std::ranges::any_of(problem, [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; }))
            << testing::PrintToString(problem);
    }
}

struct FileCase {
    const char* name;
    std::optional<std::string> file;  // none: there is no ports file
    // The one port the row asks about. The problems belong to the file as a whole, so they are
    // expected whichever port this is.
    int port;
    PortTarget::Source source;
    std::string path;  // what the port leads to; for Found, the adapter's by-id name
    // This and the variables have defaults, so a row for a valid line can end after its path.
    std::vector<Problem> problems = {};
    Variables variables = {};
};

using Source = PortTarget::Source;

const std::vector<FileCase> kFileCases = {
    // Lines that set a port
    {"Rfc2217Url", "COM3 = rfc2217://127.0.0.1:2000\n", 3, Source::File, "rfc2217://127.0.0.1:2000"},
    {"TcpUrlLowerCaseWithoutSpaces", "com4=tcp://rack-7.lab:4001\n", 4, Source::File, "tcp://rack-7.lab:4001"},
    {"DevicePath", "COM1 = /dev/serial/by-id/usb-FTDI:x-if00\n", 1, Source::File, "/dev/serial/by-id/usb-FTDI:x-if00"},
    {"Ipv6Server", "COM5 = rfc2217://[::1]:2000", 5, Source::File, "rfc2217://[::1]:2000"},
    {"TabsSpacesAndWindowsLineEnds", " \tCoM2\t=  /dev/ttyACM0 \r\nCOM3 = /dev/x\r\n", 2, Source::File, "/dev/ttyACM0"},
    {"ByteOrderMarkOfAWindowsEditor",
     "\xEF\xBB\xBF"
     "COM1 = /dev/ttyUSB7\n",
     1, Source::File, "/dev/ttyUSB7"},
    {"CommentsAndBlankLinesSayNothing",
     "# COM1 = /dev/commented\n\n   # COM1 = /dev/indented\n\t\nCOM1 = /dev/ttyUSB9\n", 1, Source::File,
     "/dev/ttyUSB9"},
    {"LastLineWithoutLineEnd", "COM8 = tcp://h:1", 8, Source::File, "tcp://h:1"},

    // Ports the file does not name keep the automatic mapping, in place
    {"MissingFileSaysNothing", std::nullopt, 1, Source::Found, kFirstAdapter},
    {"EmptyFile", "", 2, Source::Found, kSecondAdapter},
    {"APortNamedShiftsNoOtherPort", "COM1 = tcp://h:1\n", 2, Source::Found, kSecondAdapter},
    {"OnlyCommentedOut", "#COM2 = /dev/x\n", 2, Source::Found, kSecondAdapter},
    {"PastTheDevicesFoundIsNothing", "COM1 = tcp://h:1\n", 3, Source::Nothing, ""},

    // Lines left out, each with its reason; the port is mapped as if they were not there
    {"NoEquals", "COM1 /dev/ttyUSB0\n", 1, Source::Found, kFirstAdapter, {{1, "no \"=\""}}},
    {"ColonForEquals", "COM1: /dev/ttyUSB0\n", 1, Source::Found, kFirstAdapter, {{1, "no \"=\""}}},
    {"NoPortBeforeEquals", " = /dev/ttyUSB0\n", 1, Source::Found, kFirstAdapter, {{1, "no port before \"=\""}}},
    {"Com9IsNoPort",
     "COM9 = /dev/x\n",
     1,
     Source::Found,
     kFirstAdapter,
     {{1, "\"COM9\" is not a port: the ports are COM1 to COM8"}}},
    {"Com0IsNoPort", "COM0 = /dev/x\n", 1, Source::Found, kFirstAdapter, {{1, "\"COM0\" is not a port"}}},
    {"Com10IsNoPort", "COM10 = /dev/x\n", 1, Source::Found, kFirstAdapter, {{1, "\"COM10\" is not a port"}}},
    {"SpaceInTheName", "COM 1 = /dev/x\n", 1, Source::Found, kFirstAdapter, {{1, "\"COM 1\" is not a port"}}},
    {"AnotherName", "TTY1 = /dev/x\n", 1, Source::Found, kFirstAdapter, {{1, "\"TTY1\" is not a port"}}},
    {"EmptyValue", "COM2 =   \n", 2, Source::Found, kSecondAdapter, {{1, "COM2 is set to nothing"}}},
    {"UrlWithoutPort",
     "COM3 = rfc2217://127.0.0.1\n",
     3,
     Source::Nothing,
     "",
     {{1, "COM3: rfc2217://127.0.0.1: the port is missing"}}},
    {"UrlWithPortOutOfRange", "COM1 = tcp://h:70000\n", 1, Source::Found, kFirstAdapter, {{1, "from 1 to 65535"}}},
    {"UnknownScheme",
     "COM1 = telnet://h:23\n",
     1,
     Source::Found,
     kFirstAdapter,
     {{1, "COM1: telnet://h:23: unknown kind"}}},
    {"LineNumbersCountCommentsAndBlankLines",
     "# ports\n\nCOM9 = x\n\nCOM1 = /dev/y\nno equals here\n",
     1,
     Source::File,
     "/dev/y",
     {{3, "\"COM9\""}, {6, "no \"=\""}}},

    // A port set twice keeps its first value
    {"DuplicateKeepsTheFirst",
     "COM2 = /dev/first\ncom2 = /dev/second\n",
     2,
     Source::File,
     "/dev/first",
     {{2, "COM2 is set again (first on line 1)"}}},
    {"ALineLeftOutClaimsNoPort",
     "COM2 = tcp://h\nCOM2 = /dev/second\n",
     2,
     Source::File,
     "/dev/second",
     {{1, "the port is missing"}}},
    {"ProblemsElsewhereInTheFileComeWithEveryPort",
     "COM1 = /dev/a\nCOM1 = /dev/b\n",
     4,
     Source::Nothing,
     "",
     {{2, "COM1 is set again"}}},

    // The variable still wins, and is read as the file is
    {"TheVariableWins",
     "COM1 = /dev/from-file\n",
     1,
     Source::Environment,
     "/dev/from-var",
     {},
     {{"TARVIK_COM1", "/dev/from-var"}}},
    {"TheVariableMayBeAUrl",
     "COM3 = /dev/from-file\n",
     3,
     Source::Environment,
     "rfc2217://[::1]:2000",
     {},
     {{"TARVIK_COM3", "rfc2217://[::1]:2000"}}},
    {"AnEmptyVariableLeavesItToTheFile",
     "COM1 = /dev/from-file\n",
     1,
     Source::File,
     "/dev/from-file",
     {},
     {{"TARVIK_COM1", ""}}},
    {"TheVariableWinsEvenWithoutAFile",
     std::nullopt,
     2,
     Source::Environment,
     "tcp://h:9",
     {},
     {{"TARVIK_COM2", "tcp://h:9"}}},
};

// Takes the parameter from WithParamInterface and not from TestWithParam, which would bring in
// testing::Test a second time beside the one the fixture already has.
class PortsFileTable : public PortsFileFixture, public testing::WithParamInterface<FileCase> {};

TEST_P(PortsFileTable, SetsThePortOrSaysWhichLineIsLeftOutAndWhy)
{
    const FileCase& c = GetParam();
    // A row with nullopt writes nothing, which differs from a row with "": there the file exists
    // and is empty.
    if (c.file)
        Write(PortsFile(), *c.file);
    const PortMap map = Map(c.variables);
    const PortTarget target = map.Target(c.port);

    EXPECT_EQ(target.source, c.source);
    // Found rows give only the by-id name, because the tree's root is not known when the table is
    // written; ById() turns it into the full path.
    EXPECT_EQ(target.device.path, c.source == Source::Found ? tree.ById(c.path) : c.path);
    // Also run for rows without problems, where it demands that the list is empty: a valid line
    // must not raise a complaint.
    ExpectProblems(target.problems, c.problems, PortsFile().string());

    // The tooltips' look-up of every port reads the file the same way.
    const PortTarget listed = map.Targets()[static_cast<std::size_t>(c.port - 1)];
    // Targets() looks the file up on its own, so a rule applied in only one of the two ways would
    // show up here.
    EXPECT_EQ(listed.source, target.source);
    EXPECT_EQ(listed.device.path, target.device.path);
    EXPECT_EQ(listed.problems, target.problems);
}

// The row's name becomes part of the test's name, so two rows with the same name would not be
// accepted.
INSTANTIATE_TEST_SUITE_P(Table, PortsFileTable, testing::ValuesIn(kFileCases),
                         [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A table of option lines: how each port opens

using serial::FlowControl;
using serial::PortOptions;

struct OptionCase {
    const char* name;
    // The text of the file and not a path: these rows are parsed from memory, without a tree or a
    // map.
    std::string file;
    std::map<int, PortOptions> options;  // by port; the ports left out keep the defaults
    std::vector<Problem> problems = {};
};

// Never opened: the parser reads a stream and uses this name only to begin its problems.
constexpr const char* kOptionsFile = "/home/me/.config/tarvik/ports.conf";
// Spelled out once for the rows that check a whole message. When an option or a value is added,
// the text here has to follow the parser's.
constexpr const char* kOptionList = "the options are flow, dtr and rts";
constexpr const char* kFlowValues = "it takes xonxoff, none or rtscts";
constexpr const char* kSwitchValues = "it takes on or off";

const std::vector<OptionCase> kOptionCases = {
    // Lines that set an option
    {"FlowNone", "COM1.flow = none\n", {{1, {.flow = FlowControl::None}}}},
    {"FlowRtsCtsAnyCaseWithoutSpaces", "com2.FLOW=RtsCts", {{2, {.flow = FlowControl::RtsCts}}}},
    {"XonXoffSaidOutrightIsSet", "COM3.flow = XONXOFF\n", {{3, {.flow = FlowControl::XonXoff}}}},
    {"DtrAndRtsOff",
     "COM4.dtr = off\nCom4.Rts = OFF\n",
     {{4, {.flow = std::nullopt, .dtrAtOpen = false, .rtsAtOpen = false}}}},
    {"OnSaidOutright", "COM5.dtr = on\nCOM5.rts = On\n", {}},
    {"TabsAndWindowsLineEnds", "\tCOM6.rts\t=\toff \r\n", {{6, {.flow = std::nullopt, .rtsAtOpen = false}}}},
    {"BeforeAndAfterThePortLine",
     "COM7.flow = none\nCOM7 = /dev/ttyUSB3\nCOM7.dtr = off\n",
     {{7, {.flow = FlowControl::None, .dtrAtOpen = false}}}},
    {"EachPortKeepsItsOwn",
     "COM1.dtr = off\nCOM8.flow = rtscts\nCOM2.rts = off\n",
     {{1, {.flow = std::nullopt, .dtrAtOpen = false}},
      {8, {.flow = FlowControl::RtsCts}},
      {2, {.flow = std::nullopt, .rtsAtOpen = false}}}},
    {"TheSameOptionOnTwoPortsIsNoRepeat",
     "COM1.rts = off\nCOM2.rts = off\n",
     {{1, {.flow = std::nullopt, .rtsAtOpen = false}}, {2, {.flow = std::nullopt, .rtsAtOpen = false}}}},
    {"CommentedOut", "# COM1.dtr = off\n  #COM2.flow = none\n", {}},

    // Lines left out, each with its reason and the values it could have said
    {"UnknownOption",
     "COM1.speed = 9600\n",
     {},
     {{1, std::string("\"COM1.speed\" is not a port option: ") + kOptionList}}},
    {"UnknownOptionQuotedAsWritten", "com1.Parity = even\n", {}, {{1, "\"com1.Parity\" is not a port option"}}},
    {"NoOptionAfterTheDot", "COM1. = none\n", {}, {{1, "\"COM1.\" is not a port option"}}},
    {"AnOptionOfAnOption", "COM1.flow.in = none\n", {}, {{1, "\"COM1.flow.in\" is not a port option"}}},
    {"UnknownFlow", "COM1.flow = maybe\n", {}, {{1, std::string("COM1.flow is set to \"maybe\": ") + kFlowValues}}},
    {"HardwareIsNoFlowWord", "COM1.flow = hardware\n", {}, {{1, "COM1.flow is set to \"hardware\""}}},
    {"UnknownDtrNamedInCapitals",
     "com2.DTR = low\n",
     {},
     {{1, std::string("COM2.dtr is set to \"low\": ") + kSwitchValues}}},
    {"NumbersAreNoSwitchWords", "COM2.rts = 0\n", {}, {{1, std::string("COM2.rts is set to \"0\": ") + kSwitchValues}}},
    {"EmptyValue", "COM3.rts =\n", {}, {{1, std::string("COM3.rts is set to nothing: ") + kSwitchValues}}},
    {"ACommentAfterTheValueIsPartOfIt",
     "COM1.flow = none  # no flow control\n",
     {},
     {{1, "COM1.flow is set to \"none  # no flow control\""}}},
    {"NoEqualsShowsBothForms", "COM1.flow none\n", {}, {{1, "or COMn.option = value"}}},
    {"Com9IsNoPort", "COM9.flow = none\n", {}, {{1, "\"COM9\" is not a port: the ports are COM1 to COM8"}}},
    {"Com0IsNoPort", "COM0.dtr = off\n", {}, {{1, "\"COM0\" is not a port"}}},
    {"NoPortBeforeTheDot", ".flow = none\n", {}, {{1, "\".flow\" is not a port"}}},

    // An option set twice keeps its first value; a line left out sets nothing
    {"SetAgainKeepsTheFirst",
     "COM1.flow = none\ncom1.Flow = rtscts\n",
     {{1, {.flow = FlowControl::None}}},
     {{2, "COM1.flow is set again (first on line 1)"}}},
    {"ALineLeftOutClaimsNoOption",
     "COM1.dtr = of\nCOM1.dtr = off\n",
     {{1, {.flow = std::nullopt, .dtrAtOpen = false}}},
     {{1, "COM1.dtr is set to \"of\""}}},
    {"TheOtherLinesStillCount",
     "COM1.flow = none\nCOM1.speed = 1\nCOM2.dtr = maybe\nCOM2.rts = off\nCOM2 = /dev/x\nCOM2 = /dev/y\n",
     {{1, {.flow = FlowControl::None}}, {2, {.flow = std::nullopt, .rtsAtOpen = false}}},
     {{2, "\"COM1.speed\""}, {3, "COM2.dtr"}, {6, "COM2 is set again"}}},
};

// Stands apart from PortsFileFixture because parsing alone needs no devices.
class PortOptionsTable : public testing::TestWithParam<OptionCase> {};

TEST_P(PortOptionsTable, SetsTheOptionOrSaysWhichLineIsLeftOutAndWhy)
{
    const OptionCase& c = GetParam();
    std::istringstream text(c.file);
    const serial::PortsFile read = serial::ParsePortsFile(text, kOptionsFile);

    // Goes through the ports a row does not mention as well, so an option that ends up on the
    // wrong port is caught. COMn is at index n - 1.
    for (int port = 1; port <= PortMap::kPortCount; ++port) {
        // A port missing from the row's map is not skipped: it has to equal a default PortOptions.
        const auto expected = c.options.find(port);
        EXPECT_EQ(read.options[static_cast<std::size_t>(port - 1)],
                  expected == c.options.end() ? PortOptions{} : expected->second)
            << "COM" << port;
    }
    ExpectProblems(read.problems, c.problems, kOptionsFile);
}

INSTANTIATE_TEST_SUITE_P(Table, PortOptionsTable, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A problem quotes the file; what a terminal would take for a command is escaped

struct ShownCase {
    const char* name;
    // A std::string with its own length, since one of the rows holds a NUL byte, at which a plain
    // C string would end.
    std::string line;
    // An escaped byte is written as two hex digits in round brackets, so the escape byte 0x1B
    // reads (1B) and the printable rest of the sequence stays as it was.
    std::string shown;  // part of the problem
};

class ProblemText : public testing::TestWithParam<ShownCase> {};

TEST_P(ProblemText, ShowsTheLineWithoutLettingATerminalActOnIt)
{
    std::istringstream text(GetParam().line);
    const serial::PortsFile read = serial::ParsePortsFile(text, kOptionsFile);
    ExpectProblems(read.problems, {{1, GetParam().shown}}, kOptionsFile);
}

// C2 9B is valid UTF-8 but encodes a control character, so it is escaped, while the ß stays. C0 9B
// spells 1B in two bytes, which UTF-8 forbids, and E2 82 lacks its third byte; both are shown byte
// by byte. The 15 counts "COM1.dtr = a" as 12 plus DEL, NUL and b; without it the string would end
// at the NUL. "31m" is a separate literal so that its digits do not join the hex escape before it.
INSTANTIATE_TEST_SUITE_P(
    Table, ProblemText,
    testing::Values(ShownCase{"EscapeSequenceInAPortName", "COM\x1b[2J1 = /dev/x", "\"COM(1B)[2J1\" is not a port"},
                    ShownCase{"TitleSequenceInAValue", "COM1.flow = \x1b]0;owned\x07", "\"(1B)]0;owned(07)\""},
                    ShownCase{"DeleteAndNul", std::string("COM1.dtr = a\x7F\0b", 15), "\"a(7F)(00)b\""},
                    ShownCase{"ValidUtf8StaysReadable", "COM1.flow = fließend", "\"fließend\""},
                    ShownCase{"C1ControlInUtf8",
                              "COM1.flow = \xC2\x9B"
                              "31m",
                              "\"(C2)(9B)31m\""},
                    ShownCase{"ByteThatIsNoUtf8", "COM1.flow = \xFF\xE9t\xE9", "\"(FF)(E9)t(E9)\""},
                    ShownCase{"OverlongEncodingOfEscape", "COM1.flow = \xC0\x9B", "\"(C0)(9B)\""},
                    ShownCase{"CharacterCutShortAtTheEnd", "COM1.flow = x\xE2\x82", "\"x(E2)(82)\""},
                    ShownCase{"InAUrl", "COM1 = telnet://\x1b[31m:23", "COM1: telnet://(1B)[31m:23: unknown kind"},
                    ShownCase{"ALongLineIsCut", "COM1.flow = " + std::string(5000, 'x'), "\"" + std::string(170, 'x')}),
    [](const testing::TestParamInfo<ShownCase>& info) { return info.param.name; });

// Something else written to the file's name (random bytes, a binary) is said
// in a few short lines, with no byte a terminal would act on.
TEST(PortsFileOfRandomBytes, IsSaidInAFewShortLinesWithoutAControlByte)
{
    // A fixed seed, and a generator whose sequence the standard lays down, give the same bytes on
    // each run, so the exact count below can be relied on.
    std::mt19937 random(2026);
    // 60 KiB stays below the 64 KiB above which a file is ignored as a whole, so this is a size
    // whose lines would really be read.
    std::string bytes(60 * 1024, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    std::istringstream text(bytes);
    const serial::PortsFile read = serial::ParsePortsFile(text, kOptionsFile);
    // Ten problems are told one by one, and the eleventh entry sums up the rest.
    ASSERT_EQ(read.problems.size(), 11u);
    // The closing entry names the file but no line, as it stands for many. The pattern has to
    // match the whole entry, so nothing may follow "ignored".
    EXPECT_THAT(read.problems.back(), testing::MatchesRegex(std::string(kOptionsFile) + ": [0-9]+ more lines ignored"));
    std::size_t said = 0;
    for (const std::string& problem : read.problems) {
        // Added up because the limit for one problem is not enough: eleven of 400 bytes would come
        // to 4400, more than the 4096 allowed for them together below.
        said += problem.size();
        EXPECT_LE(problem.size(), 400u) << problem;
        EXPECT_FALSE(std::ranges::any_of(problem, [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; }))
            << testing::PrintToString(problem);
    }
    EXPECT_LT(said, 4096u);
}

// ---------------------------------------------------------------------------
// What the port box and the lamp say about a port from the file

TEST_F(PortsFileFixture, DescribesAPortFromTheFileByTheFilesName)
{
    // One URL and one device path, as both have to be described in the same way; the other ports
    // are left to the adapters.
    Write(PortsFile(), "COM3 = rfc2217://127.0.0.1:2000\nCOM4 = /dev/ttyACM4\n");
    const std::vector<PortTarget> targets = Map().Targets();
    // The file's name stands in brackets where a variable's name would, without its folder.
    // Label() leaves the origin out.
    EXPECT_EQ(targets[2].Describe(), "COM3: rfc2217://127.0.0.1:2000 (ports.conf)");
    EXPECT_EQ(targets[2].Label(), "COM3 (rfc2217://127.0.0.1:2000)");
    EXPECT_EQ(targets[3].Describe(), "COM4: /dev/ttyACM4 (ports.conf)");
    // COM1 and COM5 are not in the file: the first still shows its adapter with node and product,
    // the other is past the two adapters found.
    EXPECT_EQ(targets[0].Describe(), "COM1: " + tree.Dev("ttyUSB0") + ", Alpha");
    EXPECT_EQ(targets[4].Describe(), "COM5: no serial device");
}

// A malformed variable still wins over the file: the open fails with why
// rather than open a device the user did not name.
TEST_F(PortsFileFixture, AMalformedVariableStillWinsAndTheOpenSaysWhatIsWrong)
{
    Write(PortsFile(), "COM1 = /dev/from-file\n");
    // The URL lacks its port number. The same text in the file would be a line left out, and COM1
    // would go to the adapter; in a variable it is kept as it stands.
    const PortTarget target = Map({{"TARVIK_COM1", "rfc2217://host"}}).Target(1);
    EXPECT_EQ(target.source, Source::Environment);
    EXPECT_EQ(target.device.path, "rfc2217://host");
    serial::CSerialLink link;
    // The link gets a map of its own with the same variable, so Open() meets the same target as
    // the look-up above.
    link.SetPortMap(Map({{"TARVIK_COM1", "rfc2217://host"}}));
    link.m_nPort = 1;
    EXPECT_FALSE(link.Open());
    // The value appears twice because the message puts Label() in front of the reason, and the
    // reason itself begins with the URL.
    EXPECT_EQ(link.LastError(), "COM1 (rfc2217://host): rfc2217://host: the port is missing");
}

TEST_F(PortsFileFixture, AFolderWhereTheFileShouldBeIsOneProblemAndSetsNothing)
{
    // Creates ports.conf itself as a folder, not just the folders above it.
    fs::create_directories(PortsFile());
    const PortTarget target = Map().Target(1);
    EXPECT_EQ(target.source, Source::Found);
    // The whole file is at fault, so the message has no line number and ends in "file ignored".
    // ExpectProblems() would not accept that form, hence the direct comparison.
    EXPECT_THAT(target.problems, ElementsAre(PortsFile().string() + ": not a plain file (file ignored)"));
}

TEST_F(PortsFileFixture, AFileFarTooLargeIsOneProblemAndSetsNothing)
{
    // The valid line comes first and the 100 KiB of padding is only a comment. If the file were
    // read up to the limit, COM1 would lead to /dev/ttyUSB7; Found shows that no part of it is
    // used.
    Write(PortsFile(), "COM1 = /dev/ttyUSB7\n" + std::string(100 * 1024, '#'));
    const PortTarget target = Map().Target(1);
    EXPECT_EQ(target.source, Source::Found);
    EXPECT_THAT(target.problems, ElementsAre(PortsFile().string() + ": larger than 64 KiB (file ignored)"));
}

TEST_F(PortsFileFixture, IsReadAfreshAtEveryLookUp)
{
    // One map serves the whole test and is made before the file exists, so anything it remembered
    // between look-ups would fail a check below.
    const PortMap map = Map();
    EXPECT_EQ(map.Target(1).source, Source::Found);
    Write(PortsFile(), "COM1 = tcp://h:1\nCOM7 = x\nbad\n");
    EXPECT_EQ(map.Target(1).device.path, "tcp://h:1");
    // Only "bad" is a problem. COM7 = x is a valid line, because a value that is not a URL is
    // taken as a device path without being checked.
    EXPECT_EQ(map.Target(1).problems.size(), 1u);
    // Replaces the file, so both the line for COM1 and the faulty line are gone: the port returns
    // to its adapter and the old problem is not repeated.
    Write(PortsFile(), "COM7 = x\n");
    EXPECT_EQ(map.Target(1).source, Source::Found);
    EXPECT_THAT(map.Target(1).problems, IsEmpty());
}

// ---------------------------------------------------------------------------
// Where the file is

struct LocationCase {
    const char* name;
    // nullopt leaves the variable unset, "" sets it to nothing. The table has both, and both lead
    // on to HOME.
    std::optional<std::string> xdgConfigHome;
    std::optional<std::string> home;
    // Empty if no location can be worked out, which means there is no ports file.
    std::string file;
};

class PortsFileLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(PortsFileLocation, FollowsTheXdgBaseDirectoryRules)
{
    const LocationCase& c = GetParam();
    Variables variables;
    // Set only if the row has a value, so that an unset variable is really missing from the map
    // and not merely empty.
    if (c.xdgConfigHome)
        variables["XDG_CONFIG_HOME"] = *c.xdgConfigHome;
    if (c.home)
        variables["HOME"] = *c.home;
    EXPECT_EQ(serial::PortsFilePath(Environment(variables)), fs::path(c.file));
}

// /cfg gives /cfg/tarvik/ports.conf, while a home gets .config put in between. A relative path is
// passed over in either variable, since it would depend on the folder the program was started in:
// "cfg" falls back to HOME, and "home/u" leaves nothing to fall back to.
INSTANTIATE_TEST_SUITE_P(
    Table, PortsFileLocation,
    testing::Values(LocationCase{"ConfigHome", "/cfg", "/home/u", "/cfg/tarvik/ports.conf"},
                    LocationCase{"ConfigHomeWithoutHome", "/cfg", std::nullopt, "/cfg/tarvik/ports.conf"},
                    LocationCase{"NoConfigHome", std::nullopt, "/home/u", "/home/u/.config/tarvik/ports.conf"},
                    LocationCase{"EmptyConfigHome", "", "/home/u", "/home/u/.config/tarvik/ports.conf"},
                    LocationCase{"RelativeConfigHomeIsIgnored", "cfg", "/home/u", "/home/u/.config/tarvik/ports.conf"},
                    LocationCase{"NoHomeEither", std::nullopt, std::nullopt, ""},
                    LocationCase{"RelativeHome", "", "home/u", ""}),
    [](const testing::TestParamInfo<LocationCase>& info) { return info.param.name; });

TEST_F(PortsFileFixture, TheMapLooksWhereItsEnvironmentSays)
{
    const fs::path configHome = tree.Root() / "xdg";
    const fs::path home = tree.Root() / "home";
    // Both files set COM1, each to a different device, so the path that comes back tells which of
    // them was read.
    Write(configHome / "tarvik/ports.conf", "COM1 = /dev/from-config-home\n");
    Write(home / ".config/tarvik/ports.conf", "COM1 = /dev/from-home\n");

    // Made without a third argument, so the map works out the file's place from the environment it
    // was given, and XDG_CONFIG_HOME goes before HOME.
    const PortMap both(tree.Root(), Environment({{"XDG_CONFIG_HOME", configHome}, {"HOME", home}}));
    EXPECT_EQ(both.Target(1).device.path, "/dev/from-config-home");
    // The target also says which file was consulted, with its full path.
    EXPECT_EQ(both.Target(1).portsFile, (configHome / "tarvik/ports.conf").string());
    const PortMap homeOnly(tree.Root(), Environment({{"HOME", home}}));
    EXPECT_EQ(homeOnly.Target(1).device.path, "/dev/from-home");
    // A map given no file reads none, whatever the environment says.
    const PortMap none(tree.Root(), Environment({{"HOME", home}}), {});
    // The file under HOME exists and sets COM1, so finding the adapter here shows that an empty
    // path switches the file off and does not mean "look in the usual place".
    EXPECT_EQ(none.Target(1).source, Source::Found);
}

}  // namespace
