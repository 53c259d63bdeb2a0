/*
 * Supports tests that drive the real window. A global googletest environment owns the Qt
 * application, and the window fixture builds the form on top of it with scripted dialogs, so a
 * test queues its answers first and then clicks. Image writers produce BMP, JPEG and PNG input
 * byte by byte or through the engine, and small probes read back a JPEG's quantisation or the
 * process's memory. Waiting runs the event loop, since the form's work needs it to advance.
 */
#include "AppTestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <QDir>
#include <QPushButton>

#include "app/TForm1.h"
#include "image/TIEBitmap.h"
#include "io/VIvidiVoVO.h"
#include "support/TestSupport.h"
#include "ui/TIEApplication.h"

namespace apptest {

namespace {
// One QApplication for the whole executable, offscreen unless told otherwise.
class QtEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // Must precede the QApplication constructor, which picks the platform plugin; a value already
    // in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because QApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete app;
    app = nullptr;
  }
  QApplication* app = nullptr;
};
// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment.
[[maybe_unused]] auto* const gEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
} // namespace

bool FakeDialogs::SelectFolder(QWidget*, const QString& Caption, const QString& Start, QString& Chosen) {
  FolderCalls.push_back({Caption, Start, {}});
  if (Folders.empty()) return false;
  Chosen = Folders.front();
  Folders.pop_front();
  return true;
}

// The call is recorded with the proposed name before anything is overwritten. An empty queue
// cancels without using up a filter entry, while a queued "" takes one and then cancels, leaving
// FileName as it was.
bool FakeDialogs::SaveFile(QWidget*, const QString& Filter, const QString& InitialDir, QString& FileName,
                           QString& SelectedFilter) {
  SaveCalls.push_back({Filter, InitialDir, FileName});
  if (SaveNames.empty()) return false;
  const QString answer = SaveNames.front();
  SaveNames.pop_front();
  if (!SaveTypes.empty()) {
    SelectedFilter = SaveTypes.front();
    SaveTypes.pop_front();
  }
  if (answer.isEmpty()) return false;
  FileName = answer;
  return true;
}

void FakeDialogs::Message(QWidget* Owner, const QString& Text, const QString& Caption, TIEMsgIcon Icon) {
  EXPECT_EQ(Owner, nullptr);
  Messages.push_back({Text, Caption, Icon == TIEMsgIcon::Warning ? "warning" : "other"});
}

void WriteBMP(const std::string& Path, int W, int H, const std::function<TRGB(int, int)>& Pixel) {
  // Rows are padded to a multiple of 4 bytes: W = 2 gives (6 + 3) & ~3 = 8, so two zero bytes
  // follow the pixels.
  const uint32_t rowLen = (static_cast<uint32_t>(W) * 3 + 3) & ~3u;
  std::vector<uint8_t> b;
  b.push_back('B');
  b.push_back('M');
  Put32(b, 54 + rowLen * H); // file size
  Put32(b, 0);               // reserved
  Put32(b, 54);              // pixel offset
  Put32(b, 40);              // BITMAPINFOHEADER
  Put32(b, W);
  Put32(b, H); // positive: bottom-up
  Put16(b, 1); // planes
  Put16(b, 24);
  Put32(b, 0); // BI_RGB
  Put32(b, rowLen * H);
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, 0);
  Put32(b, 0);
  for (int y = H - 1; y >= 0; --y) {
    for (int x = 0; x < W; ++x) {
      const TRGB c = Pixel(x, y);
      b.push_back(c.b);
      b.push_back(c.g);
      b.push_back(c.r);
    }
    for (uint32_t p = static_cast<uint32_t>(W) * 3; p < rowLen; ++p) b.push_back(0);
  }
  qmtest::WriteFile(Path, b);
}

void WriteSolidBMP(const std::string& Path, int W, int H, TRGB Colour) {
  WriteBMP(Path, W, H, [Colour](int, int) { return Colour; });
}

void WriteSolidJPEG(const std::string& Path, int W, int H, TRGB Colour, int Quality) {
  TIEBitmap bmp(W, H, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) bmp.Pixels_ie24RGB(x, y) = Colour;
  // A failed assertion returns only from this helper; the calling test carries on.
  ASSERT_TRUE(SaveBitmapToFile(bmp, Path, Quality)) << Path;
}

namespace {
void PutBE32(std::string& s, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xFF));
}
void Chunk(std::ofstream& out, const char* Type, const std::string& Data) {
  std::string c;
  PutBE32(c, static_cast<uint32_t>(Data.size()));
  c += Type;
  c += Data;
  // The CRC covers type and data but not the length, hence the 4 bytes skipped.
  PutBE32(c, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), c.size() - 4)));
  out.write(c.data(), static_cast<std::streamsize>(c.size()));
}

} // namespace

void WriteHalvesPNG(const std::string& Path, int W, int H, TRGB Left, TRGB Right) {
  std::ofstream out(Path, std::ios::binary);
  out.write("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBE32(ihdr, static_cast<uint32_t>(W));
  PutBE32(ihdr, static_cast<uint32_t>(H));
  // The explicit length keeps the embedded zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no filter, no interlace
  Chunk(out, "IHDR", ihdr);
  std::string row(1 + size_t(W) * 3, '\0'); // filter type 0
  for (int x = 0; x < W; ++x) {
    // With an odd width the right side gets the extra column: W = 5 gives columns 0-1 Left and 2-4
    // Right.
    const TRGB c = x < W / 2 ? Left : Right;
    row[1 + 3 * size_t(x)] = static_cast<char>(c.r);
    row[2 + 3 * size_t(x)] = static_cast<char>(c.g);
    row[3 + 3 * size_t(x)] = static_cast<char>(c.b);
  }
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::bad_alloc();
  std::string buf(1 << 16, '\0'), idat;
  // One pass more than there are rows: the last has no input and only finishes the stream.
  for (int y = 0; y <= H; ++y) {
    const bool last = y == H;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    // Emitting a chunk at about 1 MiB bounds memory; readers join consecutive IDAT chunks into one
    // stream.
    if (idat.size() >= (1u << 20) || last) {
      Chunk(out, "IDAT", idat);
      idat.clear();
    }
  }
  deflateEnd(&z);
  Chunk(out, "IEND", {});
}

int FirstQuantValue(const std::string& Path) {
  const std::vector<uint8_t> d = qmtest::ReadFile(Path);
  // Starts after the two-byte SOI marker and hops from segment to segment.
  for (size_t i = 2; i + 5 < d.size();) {
    if (d[i] != 0xFF) return -1;
    const uint8_t m = d[i + 1];
    const size_t len = (size_t{d[i + 2]} << 8) | d[i + 3];
    if (m == 0xDB) return d[i + 5]; // DQT: Pq/Tq byte, then the first (8-bit) value
    if (m == 0xDA) return -1;
    // The stored length counts its own two bytes but not the marker's: len = 16 moves i by 18.
    i += 2 + len;
  }
  return -1;
}

bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!Done()) {
    // Checked only after Done() has failed, so the condition is tested at least once even with a
    // zero timeout.
    if (t.elapsed() > TimeoutMs) return false;
    QTest::qWait(5);
  }
  return true;
}

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The second field is the resident size in pages; a failed read yields 0.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

WindowTest::WindowTest() : fOldCwd(QDir::currentPath()) {}
WindowTest::~WindowTest() = default;

void WindowTest::TearDown() {
  // The form goes first, while its folder and dialogs still exist; the current folder and cursor
  // are process-wide and would otherwise leak into the next test.
  form.reset();
  QDir::setCurrent(fOldCwd);
  IESetScreenCursor(TIECursor::crDefault);
}

void WindowTest::MakeForm() {
  QDir::setCurrent(QString::fromStdString(work.path()));
  form = std::make_unique<TForm1>(dlg);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  grid = form->RuzurAdMView1;
}

void WindowTest::Open(const std::string& Folder) {
  // Queued before the click, because the dialog may ask for its answer while the click is handled.
  dlg.Folders.push_back(QString::fromStdString(Folder));
  QTest::mouseClick(form->Open1, Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([] { return IEScreenCursor() == TIECursor::crDefault; }));
}

void WindowTest::Press(QPushButton* b) {
  QTest::mouseClick(b, Qt::LeftButton);
}

} // namespace apptest
