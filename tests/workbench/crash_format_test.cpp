/*
 * Checks how a crash report in the device's JSON form is laid out as readable text, and that input
 * which cannot be laid out comes back as it was. Most cases build a small report in memory from a
 * template whose frames, registers and image list can be swapped, then search the resulting text
 * for exact fragments. One runs a complete sample from the simulator, and the last reads from
 * disk, where a missing file is the one failure tested.
 */
#include "workbench/crash_format.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fakes/afc/sim_services.h"
#include "fakes/device/temp_dir.h"

namespace tovrax::workbench {
namespace {

// A small report: one header line, then the body over two lines, as the device writes it.
std::string report(const std::string& frames, const std::string& registers = R"({"value":1})",
                   const std::string& images = R"([{"base":4096,"size":256,"name":"App","arch":"arm64",)"
                                               R"("uuid":"ab-cd-ef","path":"/App"}])") {
  // The frames and registers are pasted in as raw JSON, so callers supply the commas between
  // entries. The delimiter j is needed where the text itself contains a closing bracket followed
  // by a quote, as after "(Syscall", which would end a plain raw string early.
  return R"({"incident_id":"I-1","app_version":"1.0","build_version":"7","os_version":"iPhone OS 17.0"})"
         "\n"
         R"({"procName":"App","pid":9,"cpuType":"ARM-64","faultingThread":0,)"
         "\n"
         R"("threads":[{"triggered":true,"queue":"main","frames":[)" + frames +
         R"j(],"threadState":{"x":[)j" + registers + R"j(],"pc":{"value":4112},"esr":{"value":5,"description":"(Syscall)"}}}],)j"
         R"("usedImages":)" + images + "}\n";
}

TEST(CrashFormat, RawTextComesBackUnchanged) {
  // The template has a single image, so imageIndex 5 points past the list. The last case passes 1
  // MiB, as 1,100,000 is more than 1,048,576. No case gives a partial layout: the input returns
  // whole.
  const std::string cases[] = {
      "",                                                 // empty file
      "plain crash log\nThread 0 Crashed:\n",            // a ".log"
      "not json\n{\"threads\":[],\"usedImages\":[]}\n",  // first line is not JSON
      "{\"bug_type\":\"298\"}\n{\"largestProcess\":\"Safari\"}\n",  // JSON, but not a crash of a process
      // The right keys with the wrong shapes fall back instead of failing.
      report(R"({"imageIndex":5,"imageOffset":1})"),
      report(R"({"imageIndex":0,"imageOffset":1})", R"({"value":1})", R"("not a list")"),
      "{}\n" + std::string(1100000, ' ') + "\n",  // a line over 1 MiB
  };
  for (const auto& raw : cases) EXPECT_EQ(formatCrashReportText(raw), raw) << raw.substr(0, 60);
}

TEST(CrashFormat, AReportWithoutItsImageListIsLaidOutWithoutThatBlock) {
  std::string full = report(R"({"imageIndex":0,"imageOffset":16,"symbol":"main"})");
  // Cutting at the image list also takes the closing brace and newline after it, so both are put
  // back to keep the second part valid JSON. A missing list only drops its block, whereas a list
  // of the wrong type makes the whole report fall back to raw text.
  std::string raw = full.substr(0, full.rfind(R"(,"usedImages")")) + "}\n";
  std::string text = formatCrashReportText(raw);
  EXPECT_NE(text.find("Process:             App [9]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Thread 0 Crashed:\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" main\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Binary Images:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nEOF\n\n")) << text;
}

TEST(CrashFormat, FramesImagesAndRegisters) {
  std::string x;
  // Builds thirteen registers, x0 to x12, each holding its own number, with a comma before all but
  // the first.
  for (int i = 0; i < 13; i++) x += std::string(i ? "," : "") + "{\"value\":" + std::to_string(i) + "}";
  // Frame addresses are image base plus offset: 4096 + 16 = 4112 is 0x1010, and 4096 + 171 = 4267
  // is 0x10ab. The image itself ends at 4096 + 256 - 1 = 4351, which is 0x10ff.
  std::string text = formatCrashReportText(
      report(R"({"imageIndex":0,"imageOffset":16,"symbol":"main","symbolLocation":12,"sourceFile":"m.c","sourceLine":3},)"
             R"({"imageIndex":0,"imageOffset":171})",
             x));
  EXPECT_NE(text.find("Process:             App [9]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Version:             1.0 (7)\n"), std::string::npos);
  EXPECT_NE(text.find("Thread 0 name:  Dispatch queue: main\nThread 0 Crashed:\n"), std::string::npos);
  // With a symbol: the symbol and its offset; without: the address in lower-case hexadecimal.
  EXPECT_NE(text.find("\t0x0000000000001010 main + 12 (m.c:3)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t0x00000000000010ab 0x10ab\n"), std::string::npos) << text;
  // Image: base, base + size - 1, uuid without "-".
  EXPECT_NE(text.find("0x1000 - 0x10ff App arm64  <abcdef> /App\n"), std::string::npos) << text;
  // Registers four to a line: a newline after x3, x7, x11.
  EXPECT_NE(text.find("x3: 0x0000000000000003\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x7: 0x0000000000000007\n"), std::string::npos);
  EXPECT_NE(text.find("x11: 0x000000000000000b\n"), std::string::npos);
  // x2 sits inside a row, so a newline straight after it would mean that the rows are broken in
  // the wrong place.
  EXPECT_EQ(text.find("x2: 0x0000000000000002\n"), std::string::npos);
  EXPECT_NE(text.find("pc: 0x0000000000001010   "), std::string::npos) << text;
  EXPECT_NE(text.find("esr: 0x0000000000000005 (Syscall)\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nEOF\n\n")) << text;
}

// The three arguments must come out in the identifier and the exception line. Fragments spanning
// two lines also pin down that nothing is printed between a heading and what belongs to it.
TEST(CrashFormat, TheSimulatorsSampleFormatsWhole) {
  std::string text = formatCrashReportText(fakes::sampleIps("MyApp", "EXC_CRASH", "SIGABRT"));
  for (const char* want : {
           "Incident Identifier: 6E4A1B2C-0000-4000-8000-000000000001\n",
           "Identifier:          com.example.MyApp\n",
           "Release Type:        User\n",
           "Exception Type:  EXC_CRASH (SIGABRT)\n",
           "Exception Codes: 0x0000000000000000, 0x0000000000000000\n",
           "Exception Note:  EXC_CORPSE_NOTIFY\n",
           "Termination Reason: SIGNAL 6 Abort trap: 6\n",
           "Triggered by Thread:  0\n",
           "Application Specific Information:\nabort() called\n",
           "Thread 1 name:   com.example.worker\nThread 1:\n",
           "__pthread_kill + 8\n",
           "Thread 0 crashed with ARM Thread State (ARM-64):\n",
           "esr: 0x0000000056000080  Address size fault\n",
           "libsystem_kernel.dylib arm64e  <aaaabbbbccccddddeeeeffff00001111>",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST(CrashFormat, ReadsTheFileAndReportsOnlyAMissingOne) {
  fakes::TempDir t;
  // The temporary stream is closed at the end of this statement, so the content is complete before
  // it is read back.
  std::ofstream(t / "a.log") << "line one\n";
  auto text = formatCrashReport(t / "a.log");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "line one\n");
  // Content that is no report is still a success, as above; only a file that cannot be read yields
  // an error.
  EXPECT_FALSE(formatCrashReport(t / "missing.ips"));
}

}  // namespace
}  // namespace tovrax::workbench
