// The system helpers every thread of the program shares: the wake that ends a
// sleep in poll(), and errno in words.
#include "system/errno_text.h"
#include "system/wake.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <string>

namespace {

bool Readable(const sys::Wake& wake)
{
    pollfd p{wake.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Wake, StaysSignalledUntilOneDrainTakesEverySignal)
{
    const sys::Wake wake;
    ASSERT_TRUE(wake.Valid());
    EXPECT_FALSE(Readable(wake));
    wake.Drain();  // nothing to take: must not block
    wake.Signal();
    wake.Signal();
    EXPECT_TRUE(Readable(wake));
    EXPECT_TRUE(Readable(wake)) << "polling does not consume the signal";
    wake.Drain();
    EXPECT_FALSE(Readable(wake));
}

struct ErrnoCase {
    const char* name;
    int error;
    const char* text;  // in the C locale the tests run in
};

class ErrnoTextTest : public testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoTextTest, IsTheSystemsDescription)
{
    EXPECT_EQ(sys::ErrnoText(GetParam().error), GetParam().text);
}

const ErrnoCase kErrnoCases[] = {
    {"MissingFile", ENOENT, "No such file or directory"},
    {"DiskFull", ENOSPC, "No space left on device"},
    {"Busy", EBUSY, "Device or resource busy"},
};

INSTANTIATE_TEST_SUITE_P(Table, ErrnoTextTest, testing::ValuesIn(kErrnoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A number the system has no words for still reaches the person, with the number.
TEST(ErrnoText, NamesTheNumberOfAnUnknownError)
{
    EXPECT_NE(sys::ErrnoText(98765).find("98765"), std::string::npos);
}

}  // namespace
