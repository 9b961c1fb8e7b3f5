// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Saving the received text on a thread of its own: a snapshot streamed from
// the store (spilled blocks included), saves asked for while one runs, and
// failures reported back on the window's thread.
#include "datapath/receive_store.h"
#include "gui_helpers.h"
#include "ui/received_saver.h"
#include "working_folder.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class SaverTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(workDir.isValid());
        QObject::connect(&saver, &ui::ReceivedFileSaver::saved,
                         [this](const QString& error) { results.push_back(error); });
    }

    bool Done()
    {
        return WaitUntil([&] { return !saver.IsSaving(); });
    }

    WorkingFolder workDir;
    ui::ReceivedFileSaver saver;
    std::vector<QString> results;
};

datapath::TextSlice TextOf(const std::string& bytes)
{
    datapath::ReceiveStore store;
    store.Append(bytes);
    return store.Snapshot();
}

TEST_F(SaverTest, WritesTheSnapshotByteForByteFromMemoryAndFromTheSpillFile)
{
    datapath::ReceiveStore::Options options;
    options.blockSize = 4096;
    options.memoryLimit = 4 * 4096;
    options.spillFolder = workDir.path().toStdString();
    datapath::ReceiveStore store(options);
    std::string expected;
    for (int i = 0; expected.size() < 1'000'000; ++i)
        expected += "(0D)(0A)line " + std::to_string(i) + " ";
    store.Append(expected);
    store.Replace(10, 0, "\xD6\xD0\r\n");  // a user's edit: a piece of its own
    expected.insert(10, "\xD6\xD0\r\n");
    store.WaitForSpill();
    ASSERT_GT(store.SpilledBytes(), 0u);

    saver.Save(store.Snapshot());
    // What comes after the click is not part of this save.
    store.Clear();
    store.Append("later");
    ASSERT_TRUE(Done());
    ASSERT_EQ(results, std::vector<QString>{QString()});
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), expected);
}

TEST_F(SaverTest, SavesAskedForWhileOneRunsWaitTheirTurnAndTheNewestIsWritten)
{
    saver.Save(TextOf("first"));
    EXPECT_TRUE(saver.IsSaving());  // the result comes through the event loop, never inside Save()
    saver.Save(TextOf("second"));
    saver.Save(TextOf("third"));
    ASSERT_TRUE(Done());
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), "third");
    EXPECT_EQ(QDir::current().entryList(QDir::Files), QStringList{QStringLiteral("Rcv.txt")});
}

// A directory in the file's place cannot be replaced: the reason comes back,
// and the next save, once the way is clear, works.
TEST_F(SaverTest, AFailureComesBackWithTheFileNameAndTheNextSaveStillWorks)
{
    ASSERT_TRUE(QDir::current().mkdir(QStringLiteral("Rcv.txt")));
    saver.Save(TextOf("lost"));
    ASSERT_TRUE(Done());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].contains(QDir::current().absoluteFilePath(QStringLiteral("Rcv.txt"))))
        << results[0].toStdString();

    ASSERT_TRUE(QDir::current().rmdir(QStringLiteral("Rcv.txt")));
    saver.Save(TextOf("kept"));
    ASSERT_TRUE(Done());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[1].isEmpty()) << results[1].toStdString();
    EXPECT_EQ(ReadFile(QStringLiteral("Rcv.txt")), "kept");
}

}  // namespace

int main(int argc, char** argv) { return RunGuiTests(argc, argv); }
