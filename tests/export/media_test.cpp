// The media folder, inline images, data URLs and the content sniffer.
#include "export/media_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "export/dataurl.h"
#include "export/sniff.h"
#include "fakes/device/temp_dir.h"
#include "tables/tables.h"

namespace tovrax::exporter {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;
using namespace std::string_literals;

// The s suffix matters: these bytes contain zeros, and a plain literal converted to a string would
// end at the first one.
const Bytes kPNG = toBytes("\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s);
const Bytes kJPEG = toBytes("\xFF\xD8\xFF\xE0\0\x10JFIF"s);

TEST(MediaFolder, NamesStayFreeWithinOneExport) {
  TempDir t;
  auto folder = ExportMediaFolder::besideFile(t / "sms_export.xlsx");
  EXPECT_EQ(folder.root(), fs::path(t / "sms_export"));
  // Nothing to save is a success with an empty path, not an error, so an export can go on without
  // the attachment. It creates no folder and uses up no name: the same name is still given without
  // a number further down.
  EXPECT_EQ(folder.Save("media", "IMG_0001.JPG", {}).value(), "");
  EXPECT_EQ(folder.Copy("media", "x.jpg", t.path(), t / "missing.jpg").value(), "");
  EXPECT_EQ(folder.Copy("media", "x.jpg", t.path(), t.path()).value(), "");  // a folder is no source
  EXPECT_FALSE(folder.wroteAny());
  EXPECT_FALSE(fs::exists(folder.root()));

  EXPECT_EQ(folder.Save("media", "IMG_0001.JPG", kJPEG).value(), "media/IMG_0001.JPG");
  ASSERT_TRUE(writeFileAtomic(t / "src.jpg", kJPEG));
  EXPECT_EQ(folder.Copy("media", "IMG_0001.JPG", t.path(), t / "src.jpg").value(), "media/IMG_0001_1.JPG");
  // Names are compared without regard to case, so both earlier files are in the way and this one
  // gets _2. Its own spelling is kept. Without this, two attachments would overwrite each other on
  // a file system that ignores case.
  EXPECT_EQ(folder.Save("media", "img_0001.jpg", kJPEG).value(), "media/img_0001_2.jpg");
  EXPECT_TRUE(folder.wroteAny());
  EXPECT_EQ(readFile(folder.root() / "media/IMG_0001_1.JPG", 100).value(), kJPEG);
  // A subfolder that would lie outside the export folder is refused.
  EXPECT_FALSE(folder.ensureDir("../out"));
}

TEST(MediaFolder, InlineImagesAreWrittenOnceAndPointedAt) {
  ASSERT_TRUE(tables::initAll("/nonexistent"));
  TempDir t;
  ExportMediaFolder folder(t / "notes");
  std::string png = bytesToDataURL(kPNG);
  // Holds the same PNG twice, an image whose data cannot be decoded, and a JPEG.
  std::string html = "<img src=\"" + png + "\"><p>x</p><img src=\"" + png + "\"><img src=\"data:image/png;base64,!!\">" +
                     "<img src=\"" + bytesToDataURL(kJPEG) + "\">";
  auto out = inlineImagesToFiles(html, &folder, "images", "note_");
  ASSERT_TRUE(out) << out.error().text();
  // Both PNG tags point to one file. The undecodable image keeps its data URL and uses up no
  // number, so the JPEG becomes note_2, with the extension of its own type.
  EXPECT_EQ(*out, "<img src=\"images/note_1.png\"><p>x</p><img src=\"images/note_1.png\">"
                  "<img src=\"data:image/png;base64,!!\"><img src=\"images/note_2.jpg\">");
  EXPECT_EQ(readFile(t / "notes/images/note_1.png", 100).value(), kPNG);
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "notes/images"), fs::directory_iterator()), 2);
  // Without a folder the images stay inline and the text comes back as it was.
  EXPECT_EQ(inlineImagesToFiles(html, nullptr, "images", "n").value(), html);
}

TEST(DataURL, RoundTripAndRefusals) {
  std::string url = bytesToDataURL(kPNG);
  EXPECT_TRUE(url.starts_with("data:image/png;base64,")) << url;
  auto [bytes, ext] = decodeDataURL(url);
  EXPECT_EQ(bytes, kPNG);
  EXPECT_EQ(ext, ".png");
  // Only image content is turned into a data URL; other bytes and empty input give an empty
  // string, which callers have to expect.
  EXPECT_EQ(bytesToDataURL(toBytes("%PDF-1.7 ...")), "");
  EXPECT_EQ(bytesToDataURL({}), "");
  // In order: characters outside base64, no data, a type that is no image, no comma, and missing
  // padding ("aGk" where "aGk=" would be complete). Each gives empty bytes and an empty extension.
  for (std::string bad : {"data:image/png;base64,@@@", "data:image/png;base64,", "data:text/plain;base64,aGk=",
                          "data:image/png;base64", "data:image/png;base64,aGk"}) {
    auto [b, e] = decodeDataURL(bad);
    EXPECT_TRUE(b.empty()) << bad;
    EXPECT_EQ(e, "") << bad;
  }
  TempDir t;
  ASSERT_TRUE(writeFileAtomic(t / "a.JPEG", kJPEG));
  EXPECT_EQ(imageFileDataURL(t.path(), t / "a.JPEG"), "data:image/jpeg;base64," + base64Encode(kJPEG));
  EXPECT_EQ(imageFileDataURL(t.path(), t / "missing.png"), "");
  // The same JPEG bytes as in a.JPEG, yet the result is empty: the file's extension must be an
  // accepted one, whatever the content is.
  ASSERT_TRUE(writeFileAtomic(t / "a.tiff", kJPEG));
  EXPECT_EQ(imageFileDataURL(t.path(), t / "a.tiff"), "");
  EXPECT_TRUE(existsOnDisk(t / "a.tiff"));
  // The folder does exist, but the function answers true only for files.
  EXPECT_FALSE(existsOnDisk(t.path()));
  EXPECT_FALSE(existsOnDisk(t / "missing"));
}

TEST(Sniffer, UnknownTypeRules) {
  struct Case {
    // The extension is .img unless the content is PNG, JPEG, GIF, WebP or BMP; even an icon, whose
    // type is an image type, gets .img. RIFF files need a look past their first four bytes, since
    // WebP and WAVE start alike. The video/mp4 literal is split after \x18 because the f that
    // follows would be read as another hex digit.
    std::string bytes, type, ext;
  } cases[] = {
      {"\x89PNG\r\n\x1A\n rest"s, "image/png", ".png"},
      {"\xFF\xD8\xFF\xDB"s, "image/jpeg", ".jpg"},
      {"GIF89a...", "image/gif", ".gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp", ".webp"},
      {"BM\x36\0\0\0"s, "image/bmp", ".bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon", ".img"},
      {"  \n<!DOCTYPE html><p>", "text/html", ".img"},
      {"<html>", "text/html", ".img"},
      {"<htmlx>", "text/plain", ".img"},  // a tag needs its terminator
      {"<?xml version=\"1.0\"?>", "text/xml", ".img"},
      {"%PDF-1.4", "application/pdf", ".img"},
      {"\xEF\xBB\xBFhello"s, "text/plain", ".img"},
      {"ID3\x04", "audio/mpeg", ".img"},
      {"OggS\0\2"s, "application/ogg", ".img"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave", ".img"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom"s, "video/mp4", ".img"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm", ".img"},
      {"PK\x03\x04"s, "application/zip", ".img"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip", ".img"},
      {"plain words\r\n\t", "text/plain", ".img"},
      {"bin\x01ary"s, "application/octet-stream", ".img"},
      {"", "text/plain", ".img"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniffContentType(asBytes(c.bytes)), c.type) << c.bytes;
    EXPECT_EQ(imageExtFromContent(asBytes(c.bytes)), c.ext) << c.bytes;
  }
  // Only the first 512 bytes are looked at: a binary byte after them leaves text text.
  std::string text(512, 'a');
  EXPECT_EQ(sniffContentType(asBytes(text + "\x01")), "text/plain");
  // Here the binary byte is at offset 511, the last one looked at, so it does change the result.
  EXPECT_EQ(sniffContentType(asBytes(std::string(511, 'a') + "\x01")), "application/octet-stream");
}

}  // namespace
}  // namespace tovrax::exporter
