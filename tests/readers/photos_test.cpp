// The photo library reader: the asset list from both library schemas, live clips and their codec
// test over box layouts, thumbnails, and the folder export with its names and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/catalogue.h"
#include "base/files.h"
#include "export/dialogs.h"
#include "readers/photos/photos.h"
#include "tables/tables.h"
#include "tests/fakes/device/temp_dir.h"
#include "tests/fakes/sampletree/media.h"
#include "tests/fakes/sampletree/phone.h"

namespace tovrax::readers::photos {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using namespace sampletree;

void put(const fs::path& p, ByteView b) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(writeFileAtomic(p, b));
}

class PhotosTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tables::initAll("/nonexistent")); }
  void SetUp() override { media = mediaFolder(tmp.path()); }
  void library(std::string_view script) {
    auto db = databaseFromSQL(sqlScript(script));
    ASSERT_TRUE(db);
    put(media / "PhotoData/Photos.sqlite", *db);
  }
  fs::path dcim(std::string_view name) { return media / "DCIM/100APPLE" / name; }
  TempDir tmp;
  fs::path media;
};

TEST_F(PhotosTest, ListComesFromEitherSchema) {
  PhotoReader r;
  auto none = r.ReadUnbackPhotos(tmp.path());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.data, Json::array());

  put(dcim("IMG_0001.HEIC"), heicImage(16, 16, 1));
  put(dcim("IMG_0001.MOV"), bmffMovie("qt  ", "hvc1"));
  put(dcim("IMG_0003.MP4"), bmffMovie("isom", "avc1"));
  for (auto script : {"photos", "photos_noattributes"}) {
    SCOPED_TRACE(script);
    library(script);
    auto list = queryPhotoAssets(tmp.path());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    const auto& a = (*list)[0];
    EXPECT_EQ(a.Filename, "IMG_0001.HEIC");
    EXPECT_EQ(a.Directory, "DCIM/100APPLE");
    EXPECT_EQ(a.Date, 788961600 + 978307200);
    EXPECT_EQ(a.Width, 64);
    EXPECT_TRUE(a.IsLive);
    EXPECT_TRUE(a.LivePlayable);
    EXPECT_FALSE((*list)[1].IsLive);  // a JPEG with no clip beside it
    EXPECT_EQ((*list)[2].Kind, 1);
    EXPECT_FALSE((*list)[2].IsLive);  // a video is never live
    if (std::string_view(script) == "photos") {
      EXPECT_EQ((*list)[1].OriginalName, "Beach.JPG");
      EXPECT_EQ(a.Size, 2048);
    } else {
      for (const auto& x : *list) {
        EXPECT_EQ(x.OriginalName, "");
        EXPECT_EQ(x.Size, 0);
      }
    }
  }
}

TEST_F(PhotosTest, MotionClipBesideThePhoto) {
  put(dcim("A.HEIC"), toBytes("x"));
  put(dcim("A.mp4"), bmffMovie("isom", "avc1"));
  put(dcim("B.MOV"), bmffMovie("qt  ", "hvc1"));
  put(dcim("C.HEIC"), toBytes("x"));
  fs::create_directories(dcim("C.MOV"));  // a folder is no clip
  EXPECT_EQ(photoFilePath(media, "DCIM/100APPLE", "A.HEIC"), "A.mp4");
  EXPECT_EQ(photoFilePath(media, "DCIM/100APPLE", "B.MOV"), "");  // not its own clip
  EXPECT_EQ(photoFilePath(media, "DCIM/100APPLE", "C.HEIC"), "");
  EXPECT_EQ(photoFilePath(media, "", "A.HEIC"), "");
  // A link leading out of the tree is no clip, though its name fits.
  TempDir outside;
  put(fs::path(outside.path()) / "D.MOV", bmffMovie("qt  ", "hvc1"));
  put(dcim("D.HEIC"), toBytes("x"));
  fs::create_symlink(fs::path(outside.path()) / "D.MOV", dcim("D.MOV"));
  EXPECT_EQ(photoFilePath(media, "DCIM/100APPLE", "D.HEIC"), "");
  PhotoReader r;
  EXPECT_EQ(r.ReadUnbackPhotoLiveMotion(tmp.path(), "DCIM/100APPLE", "D.HEIC").data, "");
  EXPECT_EQ(r.ReadUnbackPhotoLiveMotion(tmp.path(), "../../..", "x.HEIC").data, "");
}

TEST_F(PhotosTest, CodecSniffingOverBoxLayouts) {
  Bytes ftyp = bmffBox("ftyp", toBytes("isom\0\0\0\0isom"));
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes beyond = bmffMovie("isom", "avc1", (8u << 20) + 16);
  Bytes small = cat({ftyp, toBytes(std::string("\0\0\0\x04moov", 8))});
  Bytes large = cat({ftyp, bmffLargeBox("mdat", toBytes(std::string(40, 'x'))), bmffBox("moov", bmffBox("hev1", {}))});
  // A 64-bit size that wraps the offset back to 0 would walk for ever.
  Bytes wrapping = ftyp;
  Bytes wrapBox = toBytes(std::string("\0\0\0\x01mdat", 8));
  uint64_t wrap = 0 - uint64_t(ftyp.size());
  for (int i = 7; i >= 0; i--) wrapBox.push_back(uint8_t(wrap >> (i * 8)));
  wrapping.insert(wrapping.end(), wrapBox.begin(), wrapBox.end());
  Bytes past = cat({ftyp, toBytes(std::string("\0\0\x10\0mdat", 8)), bmffBox("moov", bmffBox("avc1", {}))});
  struct Case {
    std::string name;
    Bytes data;
    std::string codec;
  } cases[] = {
      {"hvc1", bmffMovie("qt  ", "hvc1"), "hvc1"},
      {"tag order decides", bmffBox("moov", cat({bmffBox("hev1", {}), bmffBox("avc3", {})})), "avc3"},
      {"codec beyond 8 MiB", beyond, ""},
      {"size under 8", small, ""},
      {"64-bit size", large, "hev1"},
      {"wrapping size", wrapping, ""},
      {"size past the end", past, ""},
      {"no moov", ftyp, ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = fs::path(tmp.path()) / "clip";
    put(p, c.data);
    EXPECT_EQ(sniffVideoCodec(tmp.path(), p), c.codec);
  }
  EXPECT_EQ(sniffVideoCodec(tmp.path(), fs::path(tmp.path()) / "missing"), "");
}

TEST_F(PhotosTest, VideoDataURL) {
  put(media / "q.mov", bmffMovie("qt  ", "hvc1"));
  put(media / "m.mp4", bmffMovie("isom", "avc1"));
  put(media / "empty.mov", {});
  {
    std::ofstream big(media / "big.mov", std::ios::binary);
    big.seekp((32 << 20), std::ios::beg);
    big.put('x');  // one byte over the cap
  }
  EXPECT_TRUE(fileToDataURL(tmp.path(), media, "q.mov").starts_with("data:video/quicktime;base64,"));
  EXPECT_TRUE(fileToDataURL(tmp.path(), media, " m.mp4 ").starts_with("data:video/mp4;base64,AAAA"));
  EXPECT_EQ(fileToDataURL(tmp.path(), media, "empty.mov"), "");
  EXPECT_EQ(fileToDataURL(tmp.path(), media, "big.mov"), "");
  EXPECT_EQ(fileToDataURL(tmp.path(), media, "../q.mov"), "");
  EXPECT_EQ(fileToDataURL(tmp.path(), media, "  "), "");
}

// A live photo's clip is read only as a file of the tree: a media folder, or var/mobile above it,
// that is a link to a folder outside the tree answers no clip from there, though the same files
// inside the tree do.
TEST_F(PhotosTest, LiveClipsComeOnlyFromTheTree) {
  PhotoReader r;
  const std::string dir = "DCIM/100APPLE";
  auto holdClip = [&](const fs::path& m) {
    put(m / dir / "IMG_1.HEIC", heicImage(8, 8, 1));
    put(m / dir / "IMG_1.MOV", bmffMovie("qt  ", "hvc1"));
  };
  holdClip(media);
  auto own = r.ReadUnbackPhotoLiveMotion(tmp.path(), dir, "IMG_1.HEIC");
  ASSERT_EQ(own.status, 0);
  ASSERT_TRUE(own.data.get<std::string>().starts_with("data:video/quicktime;base64,")) << "the tree's own clip";

  for (std::string linkedPart : {"var/mobile/Media", "var/mobile"}) {
    SCOPED_TRACE(linkedPart);
    TempDir tree, outside;
    const fs::path target = fs::path(outside.path()) / "away";
    fs::path link = fs::path(tree.path()) / linkedPart;
    fs::create_directories(link.parent_path());
    fs::create_directories(target);
    fs::create_directory_symlink(target, link);
    const fs::path m = mediaFolder(tree.path());
    holdClip(m);  // written through the link: the files lie outside the tree
    ASSERT_TRUE(fs::exists(target / (linkedPart == "var/mobile" ? "Media/" : "") / dir / "IMG_1.MOV"));
    EXPECT_FALSE(livePhotoVideoPath(tree.path(), m, dir, "IMG_1.MOV"));
    EXPECT_EQ(sniffVideoCodec(tree.path(), m / dir / "IMG_1.MOV"), "");
    EXPECT_EQ(fileToDataURL(tree.path(), m, dir + "/IMG_1.MOV"), "");
    auto answer = r.ReadUnbackPhotoLiveMotion(tree.path(), dir, "IMG_1.HEIC");
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.data, "");
  }
}

TEST_F(PhotosTest, Thumbnails) {
  PhotoReader r;
  fs::path t = media / "PhotoData/Thumbnails/V2/DCIM/100APPLE";
  put(t / "IMG_1.HEIC/5003.JPG", jpegImage(8, 8, 1));
  Bytes largest = jpegImage(64, 48, 2);
  put(t / "IMG_1.HEIC/5005.JPG", largest);
  put(t / "IMG_2.HEIC/a.JPG", toBytes("\xFF\xD8\xFF" "1"));
  put(t / "IMG_2.HEIC/b.jpg", toBytes("\xFF\xD8\xFF" "2"));
  put(dcim("IMG_3.HEIC"), heicImage(8, 8, 1));
  put(dcim("IMG_4.PNG"), toBytes("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(r.ReadUnbackPhotoThumbnail(tmp.path(), "DCIM/100APPLE", "IMG_1.HEIC").data,
            "data:image/jpeg;base64," + base64Encode(largest));
  EXPECT_EQ(r.ReadUnbackPhotoThumbnail(tmp.path(), "DCIM/100APPLE", "IMG_2.HEIC").data,
            "data:image/jpeg;base64," + base64Encode(toBytes("\xFF\xD8\xFF" "1")));  // a tie: the first listed
  EXPECT_EQ(r.ReadUnbackPhotoThumbnail(tmp.path(), "DCIM/100APPLE", "IMG_3.HEIC").data, "");
  EXPECT_TRUE(r.ReadUnbackPhotoThumbnail(tmp.path(), "DCIM/100APPLE", "IMG_4.PNG").data.get<std::string>().starts_with(
      "data:image/png;base64,"));
  EXPECT_EQ(r.ReadUnbackPhotoThumbnail(tmp.path(), "..", "..").data, "");
  // A picture above the bridge cap is not sent inline (nor put in a spreadsheet): the grid is
  // given its path, a thumbnail's or the photo's own, to load from the disk.
  auto bigFile = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream big(p, std::ios::binary);
    big << "\xFF\xD8\xFF";
    big.seekp((32 << 20), std::ios::beg);
    big.put('x');
  };
  bigFile(t / "IMG_5.HEIC/5005.JPG");
  bigFile(dcim("IMG_6.JPG"));
  EXPECT_FALSE(findPhotoThumbnailFile(tmp.path(), t / "IMG_5.HEIC"));
  auto real = [](const fs::path& p) { return fs::canonical(p).string(); };
  EXPECT_EQ(r.ReadUnbackPhotoThumbnail(tmp.path(), "DCIM/100APPLE", "IMG_5.HEIC").data, real(t / "IMG_5.HEIC/5005.JPG"));
  EXPECT_EQ(r.ReadUnbackPhotoThumbnail(tmp.path(), "DCIM/100APPLE", "IMG_6.JPG").data, real(dcim("IMG_6.JPG")));
  // A tree whose media folder is a link to this one's (another backup in the same data folder):
  // its large pictures are not answered as its own, not even by path.
  TempDir linked;
  fs::create_directories(fs::path(linked.path()) / "var/mobile");
  fs::create_directory_symlink(media, mediaFolder(linked.path()));
  EXPECT_EQ(r.ReadUnbackPhotoThumbnail(linked.path(), "DCIM/100APPLE", "IMG_5.HEIC").data, "");
  EXPECT_EQ(r.ReadUnbackPhotoThumbnail(linked.path(), "DCIM/100APPLE", "IMG_6.JPG").data, "");
}

class FolderDialogs : public exporter::ExportDialogs {
 public:
  std::string folder;
  Result<std::optional<std::string>> saveFile(const platform::DialogOptions&) override { return std::optional<std::string>(); }
  Result<std::optional<std::string>> chooseFolder(const platform::DialogOptions&) override {
    return folder.empty() ? std::optional<std::string>() : std::optional<std::string>(folder);
  }
};

TEST_F(PhotosTest, FolderExport) {
  TempDir out;
  FolderDialogs dialogs;
  exporter::setExportDialogs(&dialogs);
  put(dcim("IMG_0001.HEIC"), toBytes("photo one"));
  put(dcim("IMG_0001.MOV"), bmffMovie("qt  ", "hvc1"));
  put(dcim("IMG_0002.HEIC"), toBytes("photo two"));
  put(dcim("IMG_0002.MOV"), bmffMovie("qt  ", "hvc1"));
  put(dcim("IMG_0005.JPG"), toBytes("five"));
  fs::create_directories(dcim("IMG_0009.JPG"));  // a folder under an asset's name cannot be copied
  auto asset = [](std::string file, std::string original, bool live) {
    PhotoAsset a;
    a.Directory = "DCIM/100APPLE";
    a.Filename = std::move(file);
    a.OriginalName = std::move(original);
    a.IsLive = live;
    return a;
  };
  std::vector<PhotoAsset> assets = {
      asset("IMG_0001.HEIC", "IMG_0001.JPG", true), asset("IMG_0002.HEIC", "IMG_0001.JPG", true),
      asset("IMG_0005.JPG", "..", false),         asset("IMG_0009.JPG", "", false),
      asset("IMG_0005.JPG", "  ", false),         asset("../../../etc/passwd", "", false)};

  dialogs.folder.clear();
  auto cancelled = exportPhotosToFolder(tmp.path(), assets);
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_TRUE(cancelled.data.is_null());

  dialogs.folder = out.path();
  auto r = exportPhotosToFolder(tmp.path(), assets);
  exporter::setExportDialogs(nullptr);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.data["Copied"], 4);
  EXPECT_EQ(r.data["Total"], 6);
  EXPECT_EQ(r.data["DestDir"], out.path());
  EXPECT_NE(r.data["Error"].get<std::string>(), "");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path())) names.insert(e.path().filename().string());
  // ".." is never a name; the failed copy leaves nothing under its name (nor a temporary file).
  EXPECT_EQ(names, (std::set<std::string>{"IMG_0001.JPG", "IMG_0001.MOV", "IMG_0001_1.JPG", "IMG_0001_1.MOV",
                                          app::Localize("export_unnamed_file"), "IMG_0005.JPG"}));
  auto body = readFile(fs::path(out.path()) / "IMG_0001_1.JPG", 100);
  EXPECT_EQ(toString(*body), "photo two");
}

}  // namespace
}  // namespace tovrax::readers::photos
