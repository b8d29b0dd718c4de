// Rich links of messages: a message's payload is a keyed archive, resolved here into a plain
// value tree, from which a link preview or, failing that, a title is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/record.h"
#include "plist/value.h"

namespace tovrax::extractors {

struct LinkPreview {
  std::string title;
  std::string subtitle;
  std::string service;
  std::string url;
  int64_t iconID = 0;
  // Internal: the message's attachment indexes of the icon and of every card picture.
  int64_t iconIndex = -1;
  std::vector<int64_t> cardIndexes;

  static constexpr auto fields() {
    return std::tuple{
        rec::field("Title", &LinkPreview::title),
        rec::field("Subtitle", &LinkPreview::subtitle),
        rec::field("Service", &LinkPreview::service),
        rec::field("URL", &LinkPreview::url),
        rec::field("IconID", &LinkPreview::iconID),
        rec::field("IconIndex", &LinkPreview::iconIndex, {.json = "-", .plist = "-"}),
        rec::field("CardIndexes", &LinkPreview::cardIndexes, {.json = "-", .plist = "-"}),
    };
  }
};

// The archive's root object as dictionaries, lists, texts and other scalars; null when the bytes
// are no keyed archive. Every archived object is resolved once, so objects shared many times
// cost no more than one copy.
plist::ValuePtr decodeKeyedArchive(ByteView bytes);

std::optional<LinkPreview> linkPreviewFromPayload(ByteView payload);
std::string richTitleFromPayload(ByteView payload);

// The display name of a link's host ("youtube.com" -> "YouTube"); other hosts as they are.
std::string serviceNameOfURL(std::string_view url);

}  // namespace tovrax::extractors
