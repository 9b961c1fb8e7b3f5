// The system helpers every thread of the program shares: the wake that ends a
// sleep in poll().
#include "system/wake.h"

#include <gtest/gtest.h>

#include <poll.h>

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

}  // namespace
