// Port names as Windows has them, on the DLL's real comm calls (Wine) against tavrin-sim on a
// pseudo-terminal. What the ports do once open is in tests/scenarios, run here and natively.
// Options: --port=COM5 (a sim with the default id), --long-port=COM12 and --long-port-id=TEXT
// (a second sim, reached through \\.\), --missing-ports=COM9,COM99 (names mapped to nothing).
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

#include "TavrinCommandLibTables.h"
#include "harness.h"
#include "reasons.h"

using wine_test::RequiredOption;

namespace {

constexpr char kDefaultId[] = "Tavrin Virtual Chopper 1.0";

TEST(Ports, NamesDifferingOnlyInCaseAreOtherNames) {
  const std::string name = RequiredOption("port");
  int32_t index = Open(name.c_str(), 9600, 1);
  ASSERT_GE(index, 0) << "cannot open " << name;
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Windows treats com5 and COM5 alike; the port table compares exactly.
  EXPECT_EQ(IsOpen(name.c_str()), 1);
  EXPECT_EQ(IsOpen(lower.c_str()), 0);
  EXPECT_EQ(Close(index), 0);
}

TEST(Ports, LongNameReachesItsOwnInstrumentBesideAShortOne) {
  std::string shortName = RequiredOption("port");
  std::string longName = RequiredOption("long-port");
  std::string longId = RequiredOption("long-port-id");
  ASSERT_GT(longName.size(), 4u) << "the long port must be COM10 or above";
  int32_t a = Open(shortName.c_str(), 9600, 1);
  int32_t b = Open(longName.c_str(), 9600, 1);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0) << longName << " must open through \\\\.\\";
  EXPECT_NE(a, b);
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  EXPECT_EQ(GetId(b, id), TAVRIN_OK);
  EXPECT_EQ(std::string(id), longId) << "the long name reached the wrong instrument";
  EXPECT_EQ(GetId(a, id), TAVRIN_OK);
  EXPECT_STREQ(id, kDefaultId);
  EXPECT_EQ(Close(b), 0);
  EXPECT_EQ(Close(a), 0);
}

TEST(Ports, NamesMappedToNothingDoNotOpen) {
  std::stringstream names(RequiredOption("missing-ports"));
  std::string name;
  int checked = 0;
  while (std::getline(names, name, ',')) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Open(name.c_str(), 9600, 1), TAVRIN_OPEN_FAILED);
    EXPECT_EQ(IsOpen(name.c_str()), 0);
    ++checked;
  }
  EXPECT_GT(checked, 0) << "--missing-ports= named no port";
}

using testkit::OpenWithReason;
using testkit::Reason;

// What GetLastError said.
TEST(Ports, OpenSaysWhyANameDoesNotOpen) {
  std::stringstream names(RequiredOption("missing-ports"));
  std::string name;
  while (std::getline(names, name, ',')) {
    SCOPED_TRACE(name);
    Reason r = OpenWithReason(name);
    EXPECT_EQ(r.code, TAVRIN_OPEN_FAILED);
    EXPECT_EQ(r.reason, TAVRIN_REASON_NO_DEVICE);
    EXPECT_EQ(r.systemCode, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(r.words, "no such device");
  }
  Reason nul = OpenWithReason("NUL");
  EXPECT_EQ(nul.reason, TAVRIN_REASON_NOT_SERIAL);
  EXPECT_EQ(nul.words, "not a serial device");
  Reason bad = OpenWithReason("telnet://127.0.0.1:23");
  EXPECT_EQ(bad.reason, TAVRIN_REASON_BAD_NAME) << "decided before the \\\\.\\ namespace";
}

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<cannot open>";
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(h);
  return text;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == text.size();
}

// Files, and NUL, open through the same call as a port; only a communications device may be
// taken for one, or a Write would overwrite the file.
TEST(Ports, FilesAndNulAreNotPorts) {
  char folder[MAX_PATH];
  ASSERT_GT(GetTempPathA(sizeof folder, folder), 0u);
  const std::string contents = "keep these lines\r\n";
  const std::string longPath =
      std::string(folder) + "tavrin-victim-" + std::to_string(GetCurrentProcessId()) + ".txt";
  // A name of a COM name's length is opened as it is, a longer relative one is looked for
  // among the devices.
  const std::string tag = std::to_string(10 + GetCurrentProcessId() % 90);
  const struct {
    std::string path;
    const char* words;
  } cases[] = {{longPath, "not a serial device: a file"},
               {"v" + tag.substr(1) + ".t", "not a serial device: a file"},
               {"v" + tag + ".t", "no such device"}};
  static_assert(TAVRIN_WINDOWS_SHORT_NAME_LENGTH == 4, "the short names below are 4 and 5 long");
  for (const auto& c : cases) {
    const std::string& path = c.path;
    SCOPED_TRACE(path);
    ASSERT_TRUE(WriteWholeFile(path, contents));
    int32_t index = Open(path.c_str(), 9600, 1);
    EXPECT_EQ(index, TAVRIN_OPEN_FAILED);
    EXPECT_EQ(IsOpen(path.c_str()), 0);
    EXPECT_EQ(OpenWithReason(path).words, c.words);
    if (index >= 0) {
      Write(index, "freq=1\r", 7);
      Close(index);
    }
    EXPECT_EQ(ReadWholeFile(path), contents);
    DeleteFileA(path.c_str());
  }
  int32_t nul = Open("NUL", 9600, 1);
  EXPECT_EQ(nul, TAVRIN_OPEN_FAILED);
  if (nul >= 0) Close(nul);
}

}  // namespace
