// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The command line: which arguments answer and end the program, and that every
// other one is left for Qt as before.
#include "ui/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Checks how the program answers an informational command line by running the parser on hand-made
// argument arrays and capturing what it prints. Each table row gives the arguments, the expected
// result and the start of the expected output. The parameterized test puts a program name in
// front, passes the array with a string stream and compares both. Two further tests look for
// pieces of text anywhere in the full help and version output.
struct ArgsCase {
    const char* name;
    std::vector<const char*> args;  // after the program name
    // No value means the program goes on to start; 0 means the answer was printed and the program
    // is to end with that code.
    std::optional<int> exitCode;
    const char* firstLine;  // what the output starts with; empty for none
};

class InformationalOption : public testing::TestWithParam<ArgsCase> {};

TEST_P(InformationalOption, AnswersOrLeavesTheArgumentsAlone)
{
    // The row's arguments begin after the program name, so {"-platform", "offscreen", "--version"}
    // becomes four entries with "tarvik" at index 0. No null pointer follows the last entry, so
    // the count passed below is the only bound.
    std::vector<const char*> argv{"tarvik"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    std::ostringstream out;

    EXPECT_EQ(ui::AnswerInformationalOption(static_cast<int>(argv.size()), argv.data(), out), GetParam().exitCode);
    // Every string starts with the empty string, so a prefix match would accept stray output here;
    // these rows need an exact comparison.
    if (*GetParam().firstLine == '\0')
        EXPECT_EQ(out.str(), "");
    else
        EXPECT_THAT(out.str(), StartsWith(GetParam().firstLine));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InformationalOption,
    testing::Values(ArgsCase{"NoArguments", {}, std::nullopt, ""},
                    ArgsCase{"Version", {"--version"}, 0, "Tarvik " TARVIK_VERSION "\n"},
                    ArgsCase{"Help", {"--help"}, 0, "Usage: tarvik"}, ArgsCase{"ShortHelp", {"-h"}, 0, "Usage: tarvik"},
                    ArgsCase{"AfterQtOptions", {"-platform", "offscreen", "--version"}, 0, "Tarvik "},
                    ArgsCase{"TheFirstOneCounts", {"--help", "--version"}, 0, "Usage: tarvik"},
                    ArgsCase{"QtOptionsAlone", {"-platform", "offscreen", "-style", "fusion"}, std::nullopt, ""},
                    ArgsCase{"UnknownArgumentsAsBefore", {"--verbose", "COM1", "-v"}, std::nullopt, ""},
                    ArgsCase{"OnlyWholeWords", {"--versions", "--help=all", "-hh"}, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Usage, TellsHowPortsAreFoundAndWhatIsWritten)
{
    const char* argv[] = {"tarvik", "--help"};
    std::ostringstream out;
    ui::AnswerInformationalOption(2, argv, out);
    for (const char* needed :
         {"TARVIK_COM1", "ttyS*", "/dev/serial/by-id", "ports.conf", "Rcv.txt", "(0D)", "((", "tarvik(1)"})
        EXPECT_THAT(out.str(), HasSubstr(needed));
}

TEST(Version, NamesTheCopyrightHolderTheLicenceAndNoWarranty)
{
    const char* argv[] = {"tarvik", "--version"};
    std::ostringstream out;
    ui::AnswerInformationalOption(2, argv, out);
    for (const char* needed : {"The Tarvik developers", "GPL-3.0-or-later", "NO WARRANTY"})
        EXPECT_THAT(out.str(), HasSubstr(needed));
}

}  // namespace
