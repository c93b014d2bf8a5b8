#include "platform/win32/spooler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/handle_table.h"

namespace {

using tethra::sysroot::utf16ToUtf8;
using tethra::sysroot::utf8ToUtf16;

class Spooler : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win32::spooler::addQueue("Office Laser", "USB001", "Laser Driver"));
    ASSERT_TRUE(win32::spooler::addQueue("Label Writer", "LPT1:", "Label Driver"));
  }

  HANDLE open(const char* name) {
    HANDLE printer = nullptr;
    EXPECT_TRUE(OpenPrinterW(utf8ToUtf16(name).c_str(), &printer, nullptr)) << name;
    return printer;
  }

  // The platform's two calls: the size first, then the records.
  std::vector<JOB_INFO_2W> enumJobs(HANDLE printer, DWORD first, DWORD count, std::vector<BYTE>& buffer) {
    DWORD needed = 0, returned = 0;
    if (!EnumJobsW(printer, first, count, 2, nullptr, 0, &needed, &returned)) {
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
    buffer.assign(needed, 0);
    EXPECT_TRUE(EnumJobsW(printer, first, count, 2, buffer.data(), needed, &needed, &returned));
    auto* records = reinterpret_cast<JOB_INFO_2W*>(buffer.data());
    return {records, records + returned};
  }

  tethra::sysroot::ScopedSysroot sysroot_;
};

TEST_F(Spooler, OpenFindsQueuesWithoutCaseAndRefusesOtherNames) {
  HANDLE printer = open("office laser");
  ASSERT_NE(printer, nullptr);
  EXPECT_TRUE(ClosePrinter(printer));

  const std::string tooLong(256, 'P');
  for (const std::string& name :
       {std::string("No Such Printer"), std::string(""), std::string("Office Laser\\x"),
        std::string("..\\Label Writer"), std::string("Office Laser,LocalOnly"), tooLong}) {
    HANDLE handle = reinterpret_cast<HANDLE>(1);
    SetLastError(0);
    EXPECT_FALSE(OpenPrinterW(utf8ToUtf16(name).c_str(), &handle, nullptr)) << name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME) << name;
    EXPECT_EQ(handle, nullptr);
  }
}

TEST_F(Spooler, GetPrinterGivesTheQueuesDetailsAfterAskingTheSize) {
  ASSERT_TRUE(win32::spooler::addJob("Office Laser", "report.pdf"));
  ASSERT_TRUE(win32::spooler::setQueueStatus("Office Laser", PRINTER_STATUS_PAUSED));
  HANDLE printer = open("OFFICE LASER");

  DWORD needed = 0;
  EXPECT_FALSE(GetPrinterW(printer, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(needed, sizeof(PRINTER_INFO_2W));
  std::vector<BYTE> buffer(needed);
  EXPECT_FALSE(GetPrinterW(printer, 2, buffer.data(), needed - 1, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(GetPrinterW(printer, 2, buffer.data(), needed, &needed));
  const auto& info = *reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
  EXPECT_EQ(utf16ToUtf8(info.pPrinterName), "Office Laser");
  EXPECT_EQ(utf16ToUtf8(info.pPortName), "USB001");
  EXPECT_EQ(utf16ToUtf8(info.pDriverName), "Laser Driver");
  EXPECT_EQ(info.Status, PRINTER_STATUS_PAUSED);
  EXPECT_EQ(info.cJobs, 1u);
  // The strings lie inside the caller's buffer, after the record.
  EXPECT_GE(reinterpret_cast<BYTE*>(info.pPortName), buffer.data() + sizeof(PRINTER_INFO_2W));
  EXPECT_LT(reinterpret_cast<BYTE*>(info.pPortName), buffer.data() + needed);

  EXPECT_FALSE(GetPrinterW(printer, 1, buffer.data(), needed, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

  // A queue removed behind an open handle.
  ASSERT_TRUE(win32::spooler::removeQueue("Office Laser"));
  EXPECT_FALSE(GetPrinterW(printer, 2, buffer.data(), static_cast<DWORD>(buffer.size()), &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
  std::vector<BYTE> jobs;
  EXPECT_TRUE(enumJobs(printer, 0, 10, jobs).empty());
  EXPECT_TRUE(ClosePrinter(printer));
}

TEST_F(Spooler, EnumJobsFollowsAJobCountThatChangesBetweenTheTwoCalls) {
  ASSERT_TRUE(win32::spooler::addJob("Office Laser", "first.txt", "ann"));
  ASSERT_TRUE(win32::spooler::addJob("Label Writer", "label.txt"));
  HANDLE printer = open("Office Laser");

  DWORD needed = 0, returned = 7;
  EXPECT_FALSE(EnumJobsW(printer, 0, 5, 2, nullptr, 0, &needed, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(returned, 0u);
  std::vector<BYTE> buffer(needed);

  // A second job arrives between the size and the records: the buffer is too small again.
  ASSERT_TRUE(win32::spooler::addJob("Office Laser", "second document.txt", "bob"));
  EXPECT_FALSE(EnumJobsW(printer, 0, 5, 2, buffer.data(), needed, &needed, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  buffer.assign(needed, 0);
  ASSERT_TRUE(EnumJobsW(printer, 0, 5, 2, buffer.data(), needed, &needed, &returned));
  ASSERT_EQ(returned, 2u);
  const auto* jobs = reinterpret_cast<JOB_INFO_2W*>(buffer.data());
  EXPECT_EQ(utf16ToUtf8(jobs[0].pDocument), "first.txt");
  EXPECT_EQ(utf16ToUtf8(jobs[0].pUserName), "ann");
  EXPECT_EQ(utf16ToUtf8(jobs[1].pDocument), "second document.txt");
  EXPECT_EQ(utf16ToUtf8(jobs[1].pPrinterName), "Office Laser");
  EXPECT_LT(jobs[0].JobId, jobs[1].JobId);
  EXPECT_EQ(jobs[1].Position, 2u);

  // A job that goes meanwhile gives fewer records in the larger buffer.
  ASSERT_TRUE(win32::spooler::removeJob(jobs[0].JobId));
  ASSERT_TRUE(
      EnumJobsW(printer, 0, 5, 2, buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &returned));
  ASSERT_EQ(returned, 1u);
  EXPECT_EQ(utf16ToUtf8(reinterpret_cast<JOB_INFO_2W*>(buffer.data())->pDocument), "second document.txt");

  // First job and count pick a window of the queue; an empty queue gives nothing and needs nothing.
  ASSERT_TRUE(win32::spooler::addJob("Office Laser", "third.txt"));
  std::vector<BYTE> window;
  auto picked = enumJobs(printer, 1, 1, window);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(utf16ToUtf8(picked[0].pDocument), "third.txt");
  EXPECT_EQ(win32::spooler::removeJobs("office laser"), 2u);
  ASSERT_TRUE(EnumJobsW(printer, 0, 5, 2, nullptr, 0, &needed, &returned));
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(win32::spooler::jobs("Label Writer").size(), 1u);
  EXPECT_TRUE(ClosePrinter(printer));
}

TEST_F(Spooler, PrinterHandlesCloseOnceAndOnlyThroughClosePrinter) {
  HANDLE printer = open("Label Writer");
  EXPECT_FALSE(CloseHandle(printer));
  EXPECT_TRUE(ClosePrinter(printer));
  EXPECT_FALSE(ClosePrinter(printer));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD needed = 0;
  EXPECT_FALSE(GetPrinterW(printer, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Spooler, EnumPrintersListsNamesAndPorts) {
  DWORD needed = 0, returned = 0;
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 5, nullptr, 0, &needed,
                             &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 5, buffer.data(), needed,
                            &needed, &returned));
  ASSERT_EQ(returned, 2u);
  const auto* printers = reinterpret_cast<PRINTER_INFO_5W*>(buffer.data());
  EXPECT_EQ(utf16ToUtf8(printers[0].pPrinterName), "Label Writer");
  EXPECT_EQ(utf16ToUtf8(printers[0].pPortName), "LPT1:");
  EXPECT_EQ(utf16ToUtf8(printers[1].pPrinterName), "Office Laser");
  EXPECT_EQ(utf16ToUtf8(printers[1].pPortName), "USB001");

  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed, &needed, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

  ASSERT_TRUE(win32::spooler::removeQueue("Label Writer"));
  ASSERT_TRUE(win32::spooler::removeQueue("Office Laser"));
  ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 5, nullptr, 0, &needed, &returned));
  EXPECT_EQ(returned, 0u);
}

TEST_F(Spooler, JobsAddedAtOnceGetDistinctIds) {
  std::vector<std::thread> threads;
  std::vector<std::vector<DWORD>> ids(4);
  for (size_t t = 0; t < ids.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (auto id = win32::spooler::addJob("Office Laser", "doc")) ids[t].push_back(*id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<DWORD> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), 40u);
  EXPECT_EQ(win32::spooler::jobs("Office Laser").size(), 40u);
}

TEST_F(Spooler, TheQueueToolChangesWhatThisProcessSees) {
  const std::string tool = TETHRA_SPOOLCTL;
  ASSERT_EQ(std::system((tool + " add-queue 'Shared Inkjet' USB002 'Inkjet Driver'").c_str()), 0);
  ASSERT_EQ(std::system((tool + " add-job 'Shared Inkjet' 'photo.jpg' >/dev/null").c_str()), 0);
  HANDLE printer = open("Shared Inkjet");
  std::vector<BYTE> buffer;
  auto jobs = enumJobs(printer, 0, 10, buffer);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(utf16ToUtf8(jobs[0].pDocument), "photo.jpg");
  EXPECT_EQ(std::system((tool + " add-job 'No Queue' x 2>/dev/null").c_str()) >> 8, 1);
  ASSERT_EQ(std::system((tool + " clear 'Shared Inkjet' >/dev/null").c_str()), 0);
  EXPECT_TRUE(enumJobs(printer, 0, 10, buffer).empty());
  EXPECT_TRUE(ClosePrinter(printer));
}

}  // namespace
