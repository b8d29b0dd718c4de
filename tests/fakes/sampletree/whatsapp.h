// The WhatsApp containers of the sample phone: the messenger's (chats, calls, business profiles,
// address book, pictures, media, preferences as a binary property list) and the business
// edition's, whose chat the reader never reaches (preferences as XML).
#pragma once

#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "tests/fakes/sampletree/phone.h"

namespace tovrax::sampletree::whatsapp {

inline constexpr std::string_view kGroupID = "group.net.whatsapp.WhatsApp.shared";
inline constexpr std::string_view kBusinessGroupID = "group.net.whatsapp.WhatsAppSMB.shared";
inline constexpr std::string_view kOwner = "15550001111@s.whatsapp.net";
inline constexpr std::string_view kOwnerLID = "98765432109876@lid";
inline constexpr std::string_view kAnna = "15550002222@s.whatsapp.net";
inline constexpr std::string_view kGroup = "120363000000000001@g.us";
inline constexpr std::string_view kCafe = "15550003333@s.whatsapp.net";
inline constexpr std::string_view kBen = "15550004444@s.whatsapp.net";
inline constexpr int kGroupTexts = 1200;
// Media of Anna's chat, relative to the container's "Message" folder.
inline constexpr std::string_view kPicture = "Media/15550002222@s.whatsapp.net/4/1/4a1f-IMG.jpg";
inline constexpr std::string_view kPictureThumb = "Media/15550002222@s.whatsapp.net/4/1/4a1f-IMG.thumb";
inline constexpr std::string_view kMotion = "Media/15550002222@s.whatsapp.net/4/1/4a1f-IMG.MOV";
inline constexpr std::string_view kVoice = "Media/15550002222@s.whatsapp.net/7/2/PTT-20251231-WA0001.opus";
inline constexpr std::string_view kSticker = "Media/15550002222@s.whatsapp.net/c/3/sticker-01.webp";
inline constexpr std::string_view kDocument = "Media/15550002222@s.whatsapp.net/d/4/Menu.pdf";
inline constexpr std::string_view kVideo = "Media/15550002222@s.whatsapp.net/e/5/VID-20251231-WA0002.mp4";
inline constexpr std::string_view kVideoThumb = "Media/15550002222@s.whatsapp.net/e/5/VID-20251231-WA0002.jpg";

// A 1x1 lossless WebP picture and the start of an Ogg Opus stream.
Bytes webpImage();
Bytes opusStub();

// The files of both containers, domains "AppDomainGroup-" + the group ids.
std::vector<PhoneFile> whatsAppFiles();

}  // namespace tovrax::sampletree::whatsapp
