// quillmark-cli and a file's metadata: what `info` reports (text and JSON) beside exiftool's reading
// of the same file, and what negative, gray and convert keep of EXIF, GPS, IPTC, XMP and the ICC
// profile. exiftool is the independent reader; the tests skip without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "cli/CliTestSupport.h"
#include "cli/MiniJson.h"
#include "image/TIEBitmap.h"
#include "image/TIEICC.h"
#include "platform/IEFailure.h"
#include "support/Conformance.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using clitest::Cli;
using clitest::TRun;

namespace {

bool HaveExiftool() {
  static const bool have = std::system("exiftool -ver >/dev/null 2>&1") == 0;
  return have;
}

// The fields compared, under exiftool's names; keywords are joined by newlines. A field exiftool
// finds without a value ("undef", "") is not compared.
struct TField {
  bool IsNumber = false;
  double Num = 0;
  std::string Text;
  bool Undefined = false;
};
using TFields = std::map<std::string, TField>;

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// exiftool writes text that looks like a number as a number.
std::string AsText(const minijson::Value& v) {
  if (v.kind != minijson::Value::Number) return v.str;
  char b[64];
  std::snprintf(b, sizeof b, "%.15g", v.num);
  return b;
}

bool Has(const minijson::Value& Obj, const std::string& Key) {
  return Obj.kind == minijson::Value::Object && Obj.obj.count(Key) > 0;
}

// Each named tag by its group, so that a maker-note tag of the same name never stands in; the GPS
// position is exiftool's signed composite; the ICC profile and the XMP packet come as their bytes.
constexpr const char* kExiftoolTags =
    "-EXIF:Make -EXIF:Model -EXIF:DateTimeOriginal -EXIF:Orientation -EXIF:ExposureTime -EXIF:FNumber "
    "-EXIF:ISO -EXIF:FocalLength -Composite:GPSLatitude -Composite:GPSLongitude -Composite:GPSAltitude "
    "-GPS:GPSAltitudeRef "
    "-IPTC:Keywords -IPTC:Caption-Abstract -EXIF:InteropIndex -ICC_Profile -XMP";

// exiftool -j -n of Files (names without quotes), by file name.
std::map<std::string, minijson::Value> Exiftool(const std::vector<std::string>& Files) {
  std::string cmd = std::string("exiftool -j -n -b ") + kExiftoolTags;
  for (const std::string& f : Files) cmd += " '" + f + "'";
  std::map<std::string, minijson::Value> out;
  const std::string text = qmtest::CommandOutput(cmd);
  if (text.empty()) return out;
  for (const minijson::Value& v : minijson::Parse(text).arr) out[v["SourceFile"].str] = v;
  return out;
}

// The length of a binary value exiftool gives with -b ("base64:..." or the text itself).
size_t ExiftoolBytes(const minijson::Value& e, const char* Key) {
  if (!Has(e, Key)) return 0;
  const std::string v = AsText(e[Key]);
  if (v.rfind("base64:", 0) != 0) return v.size();
  const std::string b = v.substr(7);
  const size_t pad = b.size() >= 2 && b.compare(b.size() - 2, 2, "==") == 0 ? 2
                     : !b.empty() && b.back() == '='                        ? 1
                                                                            : 0;
  return b.size() / 4 * 3 - pad;
}

TFields ExiftoolFields(const minijson::Value& e) {
  TFields f;
  for (const char* k : {"Make", "Model", "DateTimeOriginal"})
    if (Has(e, k)) f[k] = {false, 0, TrimEnd(AsText(e[k]))};
  // An orientation of 1 is what none means (TIFF 6.0); ISO 0 is what none reads as on our side.
  if (Has(e, "Orientation") && e["Orientation"].kind == minijson::Value::Number && e["Orientation"].num > 1)
    f["Orientation"] = {true, e["Orientation"].num, ""};
  // Several ISO values come as one text: the first is the one compared.
  if (Has(e, "ISO"))
    if (const double iso = std::strtod(AsText(e["ISO"]).c_str(), nullptr); iso != 0)
      f["ISO"] = {true, iso, ""};
  for (const char* k :
       {"ExposureTime", "FNumber", "FocalLength", "GPSLatitude", "GPSLongitude", "GPSAltitude"})
    if (Has(e, k)) f[k] = {true, e[k].num, "", e[k].kind != minijson::Value::Number};
  // A reference without a value ("undef" for 0/0, which our side reads as 0).
  if (Has(e, "GPSAltitudeRef") && !Has(e, "GPSAltitude")) f["GPSAltitude"] = {true, 0, "", true};
  f["ICC bytes"] = {true, static_cast<double>(ExiftoolBytes(e, "ICC_Profile")), ""};
  // An interoperability index R03 gives our record the Adobe RGB (1998) profile when the file has none.
  if (f["ICC bytes"].Num == 0 && Has(e, "InteropIndex") && AsText(e["InteropIndex"]) == "R03")
    f["ICC bytes"].Undefined = true;
  f["XMP bytes"] = {true, static_cast<double>(ExiftoolBytes(e, "XMP")), ""};
  if (Has(e, "Keywords")) {
    std::string k;
    const minijson::Value& v = e["Keywords"];
    if (v.kind == minijson::Value::Array)
      for (const minijson::Value& w : v.arr) k += (k.empty() ? "" : "\n") + AsText(w);
    else
      k = AsText(v);
    f["Keywords"] = {false, 0, k};
  }
  if (Has(e, "Caption-Abstract")) f["Caption"] = {false, 0, AsText(e["Caption-Abstract"])};
  return f;
}

// The same fields from the "metadata" object of `info --json`.
TFields OurFields(const minijson::Value& m) {
  TFields f;
  const minijson::Value& x = m["exif"];
  auto num = [&](const std::string& k) { return Has(x, k) ? x[k].num : 0.0; };
  for (const char* k : {"Make", "Model", "DateTimeOriginal"})
    if (Has(x, std::string("EXIF_") + k)) f[k] = {false, 0, TrimEnd(x[std::string("EXIF_") + k].str)};
  if (num("EXIF_Orientation") > 1) f["Orientation"] = {true, num("EXIF_Orientation"), ""};
  if (Has(x, "EXIF_ISOSpeedRatings") && !x["EXIF_ISOSpeedRatings"].arr.empty() &&
      x["EXIF_ISOSpeedRatings"][0].num != 0)
    f["ISO"] = {true, x["EXIF_ISOSpeedRatings"][0].num, ""};
  for (const char* k : {"ExposureTime", "FNumber", "FocalLength"})
    if (Has(x, std::string("EXIF_") + k)) f[k] = {true, num(std::string("EXIF_") + k), ""};
  auto coord = [&](const std::string& Base, const char* As) {
    const std::string ref = Has(x, Base + "Ref") ? x[Base + "Ref"].str : "";
    if (ref.empty() && !Has(x, Base + "Degrees") && !Has(x, Base + "Minutes") && !Has(x, Base + "Seconds"))
      return;
    const double v = num(Base + "Degrees") + num(Base + "Minutes") / 60 + num(Base + "Seconds") / 3600;
    f[As] = {true, ref == "S" || ref == "W" ? -v : v, ""};
  };
  coord("EXIF_GPSLatitude", "GPSLatitude");
  coord("EXIF_GPSLongitude", "GPSLongitude");
  const std::string altRef = Has(x, "EXIF_GPSAltitudeRef") ? x["EXIF_GPSAltitudeRef"].str : "";
  if (!altRef.empty() || Has(x, "EXIF_GPSAltitude"))
    f["GPSAltitude"] = {true, altRef == "1" ? -num("EXIF_GPSAltitude") : num("EXIF_GPSAltitude"), ""};
  std::string keywords;
  bool anyKeyword = false;
  for (const minijson::Value& it : m["iptc"].arr) {
    if (it["record"].num != 2) continue;
    if (it["dataset"].num == 25) {
      keywords += (anyKeyword ? "\n" : "") + it["text"].str;
      anyKeyword = true;
    }
    if (it["dataset"].num == 120 && !f.count("Caption")) f["Caption"] = {false, 0, it["text"].str};
  }
  if (anyKeyword) f["Keywords"] = {false, 0, keywords};
  // Bytes that are no profile are neither applied nor written (only a valid profile is).
  f["ICC bytes"] = {true, m["icc_bytes"].num, "", !m["icc_profile"].b};
  f["XMP bytes"] = {true, m["xmp_bytes"].num, ""};
  return f;
}

std::string Show(const TField& v) {
  if (!v.IsNumber) return "'" + v.Text + "'";
  char b[64];
  std::snprintf(b, sizeof b, "%.12g", v.Num);
  return b;
}

// The fields that differ, one per line ("" when all agree). Numbers agree within 1e-9 relative:
// both sides hold the same rationals.
std::string Differences(const TFields& A, const char* AName, const TFields& B, const char* BName) {
  std::string out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : A) keys.push_back(k);
  for (const auto& [k, v] : B)
    if (!A.count(k)) keys.push_back(k);
  for (const std::string& k : keys) {
    const auto a = A.find(k), b = B.find(k);
    if ((a != A.end() && a->second.Undefined) || (b != B.end() && b->second.Undefined)) continue;
    bool same = a != A.end() && b != B.end();
    if (same && a->second.IsNumber && b->second.IsNumber)
      same = std::fabs(a->second.Num - b->second.Num) <=
             1e-9 * std::max({1.0, std::fabs(a->second.Num), std::fabs(b->second.Num)});
    else if (same)
      same = a->second.IsNumber == b->second.IsNumber && a->second.Text == b->second.Text;
    if (!same)
      out += k + ": " + AName + " " + (a == A.end() ? "none" : Show(a->second)) + ", " + BName + " " +
             (b == B.end() ? "none" : Show(b->second)) + "\n";
  }
  return out;
}

// The "metadata" object of `info --json File`; Error says why there is none.
bool OurMetadata(const qmtest::TempDir& Dir, const std::string& File, minijson::Value& Meta,
                 std::string& Error) {
  const TRun r = Cli(Dir, {"info", "--json", File});
  const minijson::Value v = minijson::Parse(r.out);
  if (v.arr.size() != 1 || !Has(v[0], "metadata")) {
    Error = v.arr.size() == 1 && Has(v[0], "error") ? "refused: " + v[0]["error"]["text"].str
            : r.err.empty()                         ? r.out
                                                    : r.err;
    return false;
  }
  Meta = v[0]["metadata"];
  return true;
}

std::string Bytes(const minijson::Value& Exif, const char* Key) {
  return Has(Exif, Key) ? AsText(Exif[Key]) : "";
}

// Each route turns In into its outputs. Every output keeps exiftool's reading of In (the fields;
// the ICC profile and the XMP packet byte for byte, or, where our reading of In already differs
// from exiftool's, as many bytes as we read), and our reading of every output is exiftool's.
void CheckRoutes(const qmtest::TempDir& Dir, const std::string& In, bool WithGray) {
  const std::string ext = fs::path(In).extension().string();
  std::string lower = ext;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool jpeg = lower == ".jpg" || lower == ".jpeg";
  const std::string in = Dir.file("in" + ext);
  fs::copy_file(In, in, fs::copy_options::overwrite_existing);
  minijson::Value ours;
  std::string why;
  ASSERT_TRUE(OurMetadata(Dir, in, ours, why)) << why;
  const TFields oursBefore = OurFields(ours);
  struct TRoute {
    std::vector<std::vector<std::string>> Steps;
    std::vector<std::string> Outputs;
  };
  std::vector<TRoute> routes{{{{"negative", "-o", Dir.file("neg"), in}}, {Dir.file("neg/in" + ext)}}};
  if (WithGray) routes.push_back({{{"gray", "-o", Dir.file("gray"), in}}, {Dir.file("gray/in" + ext)}});
  if (jpeg)
    routes.push_back(
        {{{"convert", in, Dir.file("mid.tif")}, {"convert", Dir.file("mid.tif"), Dir.file("back.jpg")}},
         {Dir.file("mid.tif"), Dir.file("back.jpg")}});
  std::vector<std::string> all{in};
  for (const TRoute& route : routes)
    for (size_t k = 0; k < route.Steps.size(); ++k) {
      // A file read past damage is written, with exit status 1: what counts is the output.
      const TRun r = Cli(Dir, route.Steps[k]);
      if (!fs::exists(route.Outputs[std::min(k, route.Outputs.size() - 1)])) {
        ADD_FAILURE() << In << ": " << route.Steps[k][0] << " wrote nothing: " << r.err;
        break;
      }
      if (k + 1 == route.Steps.size()) all.insert(all.end(), route.Outputs.begin(), route.Outputs.end());
    }
  const auto theirs = Exiftool(all);
  ASSERT_TRUE(theirs.count(in)) << "exiftool did not read " << in;
  const minijson::Value& before = theirs.at(in);
  TFields fieldsBefore = ExiftoolFields(before);
  for (size_t k = 1; k < all.size(); ++k) {
    const std::string& out = all[k];
    const std::string name = fs::path(out).lexically_relative(Dir.path()).string();
    ASSERT_TRUE(theirs.count(out)) << "exiftool did not read " << name;
    const minijson::Value& after = theirs.at(out);
    TFields fieldsAfter = ExiftoolFields(after);
    for (const char* block : {"ICC bytes", "XMP bytes"}) {
      const char* tag = block[0] == 'I' ? "ICC_Profile" : "XMP";
      if (oursBefore.at(block).Undefined) continue;
      if (fieldsBefore[block].Num == oursBefore.at(block).Num)
        EXPECT_EQ(Bytes(after, tag), Bytes(before, tag)) << In << ": " << tag << " of " << name;
      else
        EXPECT_EQ(fieldsAfter[block].Num, oursBefore.at(block).Num) << In << ": " << tag << " of " << name;
    }
    TFields a = fieldsAfter, b = fieldsBefore;
    for (TFields* f : {&a, &b}) f->erase("ICC bytes"), f->erase("XMP bytes");
    EXPECT_EQ(Differences(a, name.c_str(), b, "input"), "") << In;
    minijson::Value meta;
    if (!OurMetadata(Dir, out, meta, why)) {
      ADD_FAILURE() << In << ": info of " << name << ": " << why;
      continue;
    }
    EXPECT_EQ(Differences(OurFields(meta), "ours", fieldsAfter, "exiftool"), "")
        << In << ": our reading of " << name;
  }
}

// ------------------------------------------------------------------ a fixture made with exiftool

constexpr TRGB kColour = CreateRGB(200, 40, 20);

void WriteSolidJpeg(const std::string& Path, int W, int H) {
  TIEBitmap b(W, H, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) b.Pixels_ie24RGB(x, y) = kColour;
  ASSERT_TRUE(SaveBitmapToFile(b, Path, 95, nullptr)) << Path;
}

// A 64 x 48 JPEG of one colour with camera, exposure, GPS, IPTC (Latin-1 caption), XMP, the sRGB
// profile and a 16 x 12 thumbnail of the same colour.
std::string MakeCameraJpeg(const qmtest::TempDir& Dir) {
  const std::string jpg = Dir.file("camera.jpg"), thumb = Dir.file("thumb.jpg"), icc = Dir.file("srgb.icc");
  WriteSolidJpeg(jpg, 64, 48);
  WriteSolidJpeg(thumb, 16, 12);
  TIEICC profile;
  profile.Assign_sRGBProfile();
  EXPECT_TRUE(profile.SaveToFile(icc));
  const std::string cmd =
      "exiftool -q -overwrite_original -charset iptc=Latin -Make=Canon '-Model=Canon EOS 40D' "
      "'-DateTimeOriginal=2008:05:30 15:56:01' -Orientation#=6 -ExposureTime=0.008 -FNumber=7.1 -ISO=100 "
      "-FocalLength=135 '-LensModel=EF-S17-85mm f/4-5.6 IS USM' '-GPSLatitude=43 28 1.5' -GPSLatitudeRef=N "
      "'-GPSLongitude=11 53 6.84' -GPSLongitudeRef=W -GPSAltitude=235.5 -GPSAltitudeRef#=1 -Keywords=alpha "
      "-Keywords=beta '-Caption-Abstract=D\xC3\xA9j\xC3\xA0 vu' -XMP-dc:Title=Quillmark '-ICC_Profile<=" +
      icc + "' '-ThumbnailImage<=" + thumb + "' '" + jpg + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return jpg;
}

TEST(CliMetadata, InfoReportsTheMainFieldsAsTextAndJson) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  qmtest::TempDir dir;
  const std::string jpg = MakeCameraJpeg(dir);
  // The caption is stored in Latin-1: the report gives it as UTF-8.
  const std::vector<uint8_t> bytes = qmtest::ReadFile(jpg);
  ASSERT_NE(std::string(bytes.begin(), bytes.end()).find("D\xE9j\xE0 vu"), std::string::npos);

  const TRun text = Cli(dir, {"info", jpg});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line :
       {"  camera:            Canon EOS 40D\n", "  lens:              EF-S17-85mm f/4-5.6 IS USM\n",
        "  date:              2008:05:30 15:56:01\n", "  exposure:          1/125 s\n",
        "  f-number:          f/7.1\n", "  ISO:               100\n", "  focal length:      135 mm\n",
        "  orientation:       6 (turn 90 degrees clockwise to view)\n",
        "  GPS:               43.467083, -11.885233, altitude -235.5 m\n",
        "  keywords:          alpha, beta\n", "  caption:           D\xC3\xA9j\xC3\xA0 vu\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << "no line " << line << "in\n" << text.out;
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  ASSERT_FALSE(srgb.Description().empty());
  const std::string iccLine =
      "  ICC profile:       " + srgb.Description() + " (" + IEThousands(srgb.RawLen()) + " bytes)\n";
  EXPECT_NE(text.out.find(iccLine), std::string::npos) << "no line " << iccLine << "in\n" << text.out;
  EXPECT_NE(text.out.find("EXIF yes (orientation 6), ICC yes, IPTC "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  XMP:               "), std::string::npos) << text.out;

  const TRun json = Cli(dir, {"info", "--json", jpg});
  ASSERT_EQ(json.status, 0) << json.err;
  // Rationals as the shortest number that reads back, ISO as both of its values.
  for (const char* member :
       {"\"EXIF_Make\": \"Canon\"", "\"EXIF_ExposureTime\": 0.008", "\"EXIF_FNumber\": 7.1",
        "\"EXIF_ISOSpeedRatings\": [100, 0]", "\"EXIF_FocalLength\": 135.0",
        "\"EXIF_GPSLatitudeDegrees\": 43.0", "\"EXIF_GPSLongitudeRef\": \"W\""})
    EXPECT_NE(json.out.find(member), std::string::npos) << "no " << member << " in\n" << json.out;
  const minijson::Value m = minijson::Parse(json.out)[0]["metadata"];
  const minijson::Value& exif = m["exif"];
  EXPECT_EQ(exif["EXIF_Orientation"].num, 6);
  EXPECT_NEAR(exif["EXIF_GPSLatitudeMinutes"].num, 28, 1e-9);
  EXPECT_NEAR(exif["EXIF_GPSLatitudeSeconds"].num, 1.5, 1e-6);
  EXPECT_NEAR(exif["EXIF_GPSAltitude"].num, 235.5, 1e-9);
  EXPECT_EQ(exif["EXIF_GPSAltitudeRef"].str, "1");
  // What is not a field value stays out.
  for (const auto& [key, value] : exif.obj) {
    EXPECT_EQ(key.rfind("EXIF_", 0), 0u) << key;
    EXPECT_EQ(key.find("MakerNote"), std::string::npos);
    EXPECT_NE(key, "EXIF_Bitmap");
    EXPECT_NE(key, "EXIF_Tags");
    EXPECT_NE(key, "EXIF_HasEXIFData");
  }
  EXPECT_TRUE(Has(m, "exif_thumbnail"));
  if (Has(m, "exif_thumbnail")) {
    // Held upright, as orientation 6 turns the stored 16 x 12.
    EXPECT_EQ(m["exif_thumbnail"]["width"].num, 12);
    EXPECT_EQ(m["exif_thumbnail"]["height"].num, 16);
  }
  EXPECT_EQ(m["icc_bytes"].num, srgb.RawLen());
  EXPECT_EQ(m["icc_description"].str, srgb.Description());
  EXPECT_TRUE(m["icc_profile"].b);
  EXPECT_GT(m["xmp_bytes"].num, 100);
  std::vector<std::string> items;
  for (const minijson::Value& it : m["iptc"].arr)
    if (it["record"].num == 2 && (it["dataset"].num == 25 || it["dataset"].num == 120))
      items.push_back(std::to_string(static_cast<int>(it["dataset"].num)) + " " + it["text"].str);
  EXPECT_EQ(items, (std::vector<std::string>{"25 alpha", "25 beta", "120 D\xC3\xA9j\xC3\xA0 vu"}));
  EXPECT_EQ(m["iptc_items"].num, static_cast<double>(m["iptc"].arr.size()));
  // And exiftool reads the same file the same way.
  EXPECT_EQ(Differences(OurFields(m), "ours", ExiftoolFields(Exiftool({jpg}).at(jpg)), "exiftool"), "");
}

// Mean of |a - b| over the channels of two images of one size.
double MeanDifference(TIEBitmap& a, TIEBitmap& b) {
  double sum = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const TRGB p = a.Pixels(x, y), q = b.Pixels(x, y);
      sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
    }
  return sum / (3.0 * a.Width() * a.Height());
}

// The thumbnail exiftool finds in File, decoded.
bool ReadThumbnail(const qmtest::TempDir& Dir, const std::string& File, TIEBitmap& Thumb) {
  const std::string t = Dir.file("extracted.jpg");
  fs::remove(t);
  if (std::system(("exiftool -b -ThumbnailImage '" + File + "' > '" + t + "'").c_str()) != 0) return false;
  return fs::file_size(t) > 0 && Thumb.Read(t);
}

TEST(CliMetadata, FiltersAndConversionsKeepTheMetadataAndRedrawTheThumbnail) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  qmtest::TempDir dir;
  const std::string jpg = MakeCameraJpeg(dir);
  CheckRoutes(dir, jpg, true);
  // The negative's thumbnail shows the negative; a JPEG to JPEG conversion keeps the camera's own.
  ASSERT_EQ(Cli(dir, {"convert", jpg, dir.file("same.jpg")}).status, 0);
  TIEBitmap neg, same;
  ASSERT_TRUE(ReadThumbnail(dir, dir.file("neg/in.jpg"), neg)) << "no thumbnail after negative";
  ASSERT_TRUE(ReadThumbnail(dir, dir.file("same.jpg"), same)) << "no thumbnail after convert";
  TIEBitmap inverse(16, 12, TIEPixelFormat::ie24RGB), original(16, 12, TIEPixelFormat::ie24RGB);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) {
      inverse.Pixels_ie24RGB(x, y) = CreateRGB(255 - kColour.r, 255 - kColour.g, 255 - kColour.b);
      original.Pixels_ie24RGB(x, y) = kColour;
    }
  // Stored as the main image is: 16 x 12.
  ASSERT_EQ(neg.Width(), 16);
  ASSERT_EQ(neg.Height(), 12);
  EXPECT_LT(MeanDifference(neg, inverse), 12);
  ASSERT_EQ(same.Width(), 16);
  ASSERT_EQ(same.Height(), 12);
  EXPECT_LT(MeanDifference(same, original), 12);
}

// ------------------------------------------------------------------ conformance files and photos

struct TFile {
  std::string Name, Path;
};
void PrintTo(const TFile& f, std::ostream* os) {
  *os << f.Path;
}

// The JPEG and TIFF files of the conformance suite that carry metadata, and the photos of the
// folder QM_PHOTO_DIR names (scripts/make-photo-folder builds one), when it is set.
std::vector<TFile> MetadataFiles() {
  std::vector<TFile> files;
  for (const char* format : {"jpeg", "tiff"})
    for (const qmtest::ConformanceRow& r : qmtest::LoadManifest(format, "decode"))
      // IPTC in a Photoshop resource, as JPEG and TIFF carry it (not in a vendor's trailer).
      if (r.HasTag("exif") || r.HasTag("gps") || r.HasTag("iptc-or-8bim") || r.HasTag("xmp") ||
          r.HasTag("icc"))
        files.push_back({qmtest::RowTestName(r), qmtest::ConformanceDir() + "/" + r.path});
  if (const char* photos = std::getenv("QM_PHOTO_DIR")) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(photos, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (ext == ".jpg" || ext == ".jpeg" || ext == ".tif" || ext == ".tiff")
        names.push_back(it->path().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string id = "photo_" + fs::path(n).stem().string();
      for (char& c : id)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      files.push_back({id, n});
    }
  }
  return files;
}

class CliMetadataFile : public ::testing::TestWithParam<TFile> {};

TEST_P(CliMetadataFile, InfoAgreesWithExiftool) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  qmtest::TempDir dir;
  const std::string& file = GetParam().Path;
  const auto theirs = Exiftool({file});
  ASSERT_TRUE(theirs.count(file)) << "exiftool did not read " << file;
  minijson::Value meta;
  std::string why;
  // A file whose image the decoder refuses has that failure in the decoding tests.
  if (!OurMetadata(dir, file, meta, why) && why.rfind("refused: ", 0) == 0) GTEST_SKIP() << why;
  ASSERT_TRUE(why.empty()) << why;
  EXPECT_EQ(Differences(OurFields(meta), "ours", ExiftoolFields(theirs.at(file)), "exiftool"), "");
}

TEST_P(CliMetadataFile, NegativeAndConversionKeepTheFields) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  qmtest::TempDir dir;
  minijson::Value meta;
  std::string why;
  // A file we cannot read has its failure in the test above.
  if (!OurMetadata(dir, GetParam().Path, meta, why)) GTEST_SKIP() << "not read: " << why;
  CheckRoutes(dir, GetParam().Path, false);
}

INSTANTIATE_TEST_SUITE_P(Files, CliMetadataFile, ::testing::ValuesIn(MetadataFiles()),
                         [](const ::testing::TestParamInfo<TFile>& i) { return i.param.Name; });

} // namespace
