#include "dispatch/type_sheets.h"

#include <functional>
#include <map>

#include "app/catalogue.h"
#include "backup/keychain.h"
#include "base/files.h"
#include "export/labels.h"
#include "export/names.h"
#include "export/rows.h"
#include "extractors/message_attachments.h"
#include "extractors/notes.h"
#include "extractors/whatsapp/whatsapp.h"
#include "readers/apps/homescreen.h"
#include "readers/calendar.h"
#include "readers/contacts.h"
#include "readers/system.h"
#include "tables/backup.h"

namespace tovrax::dispatch {

namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;
using exporter::formatDateTime;
using exporter::formatDuration;
using exporter::formatTimestamp;
using exporter::yesNoLabel;
using app::Localize;

// The fields of the accounts (built as JSON by their reader) that the table reads.
struct AccountView {
  std::string Description, Username, Type, TypeID, OwningBundle, OwningName;
  int64_t Active = 0, Authenticated = 0, Visible = 0;
  static constexpr auto fields() {
    return std::tuple{rec::field("Description", &AccountView::Description), rec::field("Username", &AccountView::Username),
                      rec::field("Type", &AccountView::Type), rec::field("TypeID", &AccountView::TypeID),
                      rec::field("OwningBundle", &AccountView::OwningBundle), rec::field("OwningName", &AccountView::OwningName),
                      rec::field("Active", &AccountView::Active), rec::field("Authenticated", &AccountView::Authenticated),
                      rec::field("Visible", &AccountView::Visible)};
  }
};

std::string lookup(const std::map<int64_t, std::string>& m, int64_t key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

std::string joined(const std::map<int64_t, std::vector<std::string>>& m, int64_t key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  std::string out;
  for (const auto& p : it->second) out += (out.empty() ? "" : "; ") + p;
  return out;
}

std::string sentLabel(bool fromMe) { return Localize(fromMe ? "export_send" : "export_receive"); }

// Durations of real seconds, rounded half up.
int64_t roundedSeconds(double d) { return int64_t(d + 0.5); }

std::string lastFirst(const std::string& last, const std::string& first) {
  return std::string(exporter::trimSpace(last + " " + first));
}

// One table: ids and the rows of a decoded list.
struct Table {
  std::vector<std::string> ids;
  std::function<Result<Rows>(std::string_view items, const ExportMediaRecord&)> rows;
};

template <class T, class F>
Table table(std::vector<std::string> ids, F rowsOf) {
  return Table{std::move(ids), [rowsOf](std::string_view items, const ExportMediaRecord& m) -> Result<Rows> {
                 auto list = TRY(decodeItems<T>(items));
                 Rows out;
                 rowsOf(list, m, out);
                 return out;
               }};
}

void homeRows(const std::vector<readers::apps::HomeScreenItem>& items, const std::string& area, const std::string& parent,
              Rows& out) {
  for (const auto& it : items) {
    bool placed = it.Page >= 0;
    std::string type = it.Type == "app"      ? "export_homescreen_app"
                       : it.Type == "folder" ? "export_homescreen_folder"
                       : it.Type == "widget" ? "export_homescreen_widget"
                       : it.Type == "webclip" ? "export_homescreen_webclip"
                                              : "export_unknown";
    out.push_back({area, placed ? std::to_string(it.Page) : "", placed ? std::to_string(it.Row + 1) : "",
                   placed ? std::to_string(it.Column + 1) : "", it.Name, it.BundleID, Localize(type), parent});
    if (!it.Items.empty()) homeRows(it.Items, area, it.Name, out);
  }
}

const std::map<std::string, Table, std::less<>>& tablesByKey() {
  static const std::map<std::string, Table, std::less<>> t = [] {
    std::map<std::string, Table, std::less<>> m;
    m["sms"] = table<extractors::BackupMessage>(
        {"export_time", "export_sms_peer", "export_direction", "export_content", "export_attachment"},
        [](const auto& list, const ExportMediaRecord& media, Rows& out) {
          for (const auto& x : list)
            out.push_back({formatDateTime(x.date), x.peer, sentLabel(x.isFromMe), x.text,
                           extractors::joinLabeledLines(x.attachments, media.messageAttachments)});
        });
    m["contacts"] = table<readers::BackupContact>(
        {"export_name", "export_nickname", "export_company", "export_job_title", "export_department", "export_phone",
         "export_email", "export_url", "export_address", "export_note", "export_avatar"},
        [](const auto& list, const ExportMediaRecord& media, Rows& out) {
          for (const auto& c : list) {
            std::string phones = readers::joinLabeledFields(c.phones, false);
            out.push_back({lastFirst(c.lastName, c.firstName), c.nickname, c.organization, c.jobTitle, c.department,
                           phones.empty() ? c.phone : phones, readers::joinLabeledFields(c.emails, false),
                           readers::joinLabeledFields(c.urls, false), readers::joinLabeledFields(c.addresses, true), c.note,
                           lookup(media.contactImages, readers::contactAvatarKey(c))});
          }
        });
    m["notes"] = table<extractors::BackupNote>(
        {"export_title", "export_last_modified", "export_content", "export_image", "export_attachment"},
        [](const auto& list, const ExportMediaRecord& media, Rows& out) {
          for (const auto& n : list) {
            std::string body = lookup(media.noteBodies, n.id);
            if (body.empty()) body = n.body;
            if (body.empty()) body = n.snippet;
            out.push_back({n.title, formatDateTime(n.modified), body, joined(media.noteImagePaths, n.id),
                           joined(media.noteAttachmentPaths, n.id)});
          }
        });
    m["calendar"] = table<readers::CalendarEvent>(
        {"export_calendar_kind", "export_title", "export_start_time", "export_end_time", "export_notes"},
        [](const auto& list, const ExportMediaRecord&, Rows& out) {
          for (const auto& e : list)
            out.push_back({Localize(e.isUser ? "export_calendar_local" : "export_calendar_system"), e.title,
                           formatDateTime(e.start), formatDateTime(e.end), e.notes});
        });
    m["tcc"] = table<readers::PermissionGrant>(
        {"export_permission", "export_app", "export_status", "export_last_modified"},
        [](const auto& list, const ExportMediaRecord&, Rows& out) {
          const auto& labels = tables::exportSheetLabels();
          for (const auto& g : list) {
            std::string service = g.service;
            if (auto it = labels.find(g.service); it != labels.end() && !it->second.empty()) service = Localize(it->second);
            std::string status = g.authValue == 0   ? Localize("export_tcc_denied")
                                 : g.authValue == 2 ? Localize("export_tcc_allowed")
                                 : g.authValue == 3 ? Localize("export_tcc_limited")
                                 : g.authValue == 4 ? Localize("export_tcc_once")
                                                    : "";
            out.push_back({service, g.clientName.empty() ? g.client : g.clientName, status, formatDateTime(g.lastModified)});
          }
        });
    m["safari"] = table<readers::SafariBookmark>({"export_title", "export_url"},
                                                 [](const auto& list, const ExportMediaRecord&, Rows& out) {
                                                   for (const auto& b : list) out.push_back({b.title, b.url});
                                                 });
    m["safari-history"] = table<readers::SafariHistoryItem>(
        {"export_title", "export_url", "export_visit_time"}, [](const auto& list, const ExportMediaRecord&, Rows& out) {
          for (const auto& h : list) out.push_back({h.title, h.url, formatDateTime(h.visitTime)});
        });
    m["safari-tabs"] = table<readers::SafariTab>(
        {"export_title", "export_url", "export_group", "export_hidden"},
        [](const auto& list, const ExportMediaRecord&, Rows& out) {
          for (const auto& t : list) out.push_back({t.title, t.url, t.folder, yesNoLabel(t.hidden != 0)});
        });
    m["callhistory"] = table<readers::CallRecord>(
        {"export_number", "export_name", "export_direction", "export_type", "export_duration", "export_time"},
        [](const auto& list, const ExportMediaRecord&, Rows& out) {
          for (const auto& c : list) {
            std::string dir = c.originated ? "export_call_outgoing" : c.answered ? "export_call_incoming" : "export_call_missed";
            out.push_back({c.address, c.name, Localize(dir), readers::callTypeLabel(c.callType), formatDuration(c.duration),
                           formatTimestamp(c.date)});
          }
        });
    m["whatsapp-calls"] = table<extractors::whatsapp::WhatsAppCallGroup>(
        {"export_identifier", "export_name", "export_direction", "export_type", "export_duration", "export_time"},
        [](const auto& list, const ExportMediaRecord&, Rows& out) {
          for (const auto& g : list) {
            auto row = [&](const auto& e) {
              out.push_back({extractors::whatsapp::jidUser(g.JID), g.Name, Localize(e.Incoming ? "export_call_incoming" : "export_call_outgoing"),
                             Localize(e.Video ? "export_call_video" : "export_call_voice"),
                             e.Missed ? Localize("export_call_missed") : formatDuration(e.Duration), formatTimestamp(e.Time)});
            };
            if (g.Details.empty()) row(g);
            for (const auto& e : g.Details) row(e);
          }
        });
    m["installed-apps"] = table<readers::apps::InstalledApp>(
        {"export_app_name", "export_bundle_id", "export_version", "export_type"},
        [](const auto& list, const ExportMediaRecord&, Rows& out) {
          for (const auto& a : list) out.push_back({a.DisplayName, a.BundleID, a.Version, a.AppType});
        });
    m["homescreen"] = table<readers::apps::HomeScreenLayout>(
        {"export_area", "export_page", "export_row", "export_column", "export_name", "export_bundle_id", "export_type",
         "export_parent"},
        [](const auto& list, const ExportMediaRecord&, Rows& out) {
          for (const auto& l : list) {
            homeRows(l.Dock, Localize("export_homescreen_dock"), "", out);
            for (const auto& p : l.Pages) homeRows(p.Items, Localize("export_homescreen_page"), "", out);
          }
        });
    m["accounts"] = table<AccountView>(
        {"export_description", "export_username", "export_type", "export_type_id", "export_owning_app", "export_enabled",
         "export_authenticated", "export_visible"},
        [](const auto& list, const ExportMediaRecord&, Rows& out) {
          for (const auto& a : list) {
            std::string owner = a.OwningName.empty() ? a.OwningBundle : a.OwningName + " (" + a.OwningBundle + ")";
            out.push_back({a.Description, a.Username, a.Type, a.TypeID, owner, yesNoLabel(a.Active != 0),
                           yesNoLabel(a.Authenticated != 0), yesNoLabel(a.Visible != 0)});
          }
        });
    m["keychain"] = table<backup::KeychainItem>(
        {"export_class", "export_service", "export_account", "export_secret", "export_label", "export_access_group",
         "export_protection"},
        [](const auto& list, const ExportMediaRecord&, Rows& out) {
          for (const auto& k : list) out.push_back({k.Class, k.Service, k.Account, k.Secret, k.Label, k.AccessGroup, k.Protection});
        });
    m["voicememos"] = table<readers::VoiceMemo>(
        {"export_title", "export_voicememo_folder", "export_voicememo_duration", "export_time", "export_voicememo_file"},
        [](const auto& list, const ExportMediaRecord& media, Rows& out) {
          for (size_t i = 0; i < list.size(); i++) {
            const auto& v = list[i];
            std::string file = i < media.voiceMemoPaths.size() ? media.voiceMemoPaths[i] : "";
            out.push_back({v.title, v.folder, formatDuration(roundedSeconds(v.duration)), formatTimestamp(v.date),
                           file.empty() ? v.path : file});
          }
        });
    m["photos"] = table<readers::photos::PhotoAsset>(
        {"export_photo_name", "export_photo_file", "export_photo_motion", "export_photo_folder", "export_time", "export_type",
         "export_photo_size", "export_photo_bytes", "export_photo_duration", "export_photo_live"},
        [](const auto& list, const ExportMediaRecord& media, Rows& out) {
          for (const auto& p : list) {
            std::string file = lookup(media.photoPaths, p.ID);
            if (file.empty()) file = joinPath(p.Directory, p.Filename);
            std::string size = p.Width > 0 && p.Height > 0 ? std::to_string(p.Width) + "\u00d7" + std::to_string(p.Height) : "";
            out.push_back({p.OriginalName.empty() ? p.Filename : p.OriginalName, file, lookup(media.motionPaths, p.ID),
                           p.Directory, formatTimestamp(p.Date),
                           Localize(p.Kind == 1 ? "export_photo_kind_video" : "export_photo_kind_photo"), size,
                           exporter::formatExportSize(p.Size),
                           p.Duration > 0 ? formatDuration(roundedSeconds(p.Duration)) : "",
                           p.IsLive ? Localize("export_photo_live_marker") : ""});
          }
        });
    m["reminders"] = table<readers::ReminderItem>(
        {"export_reminder_list", "export_title", "export_notes", "export_reminder_status", "export_reminder_priority",
         "export_reminder_due", "export_created"},
        [](const auto& list, const ExportMediaRecord&, Rows& out) {
          for (const auto& r : list)
            out.push_back({r.list, r.title, r.notes, Localize(r.completed ? "export_reminder_done" : "export_reminder_open"),
                           readers::reminderPriorityLabel(r.priority), formatDateTime(r.due), formatDateTime(r.created)});
        });
    return m;
  }();
  return t;
}

}  // namespace

const std::vector<std::string_view>& typeSheetKeys() {
  static const std::vector<std::string_view> keys = {
      "sms",      "contacts", "photos",     "safari",         "safari-history", "safari-tabs", "calendar",
      "callhistory", "notes", "reminders",  "voicememos",     "tcc",            "installed-apps", "homescreen",
      "accounts", "keychain", "whatsapp-calls"};
  return keys;
}

Result<TypeSheet> buildTypeSheets(std::string_view dataType, std::string_view items, const ExportMediaRecord& media) {
  const auto& all = tablesByKey();
  auto it = all.find(dataType);
  if (it == all.end()) return fail(Error("no export table for data type \"" + std::string(dataType) + "\""));
  auto rows = it->second.rows(items, media);
  if (!rows) {
    // The keychain's items carry passwords; a parser's error can quote the text it read.
    if (dataType == "keychain") return fail(Error("keychain items are not a JSON list of keychain items"));
    return fail(std::move(rows).error());
  }
  TypeSheet out;
  out.ids = it->second.ids;
  out.labels = exporter::localizedHeaders(out.ids);
  out.rows = std::move(*rows);
  return out;
}

mode_t exportFileMode(std::string_view dataType) { return dataType == "keychain" ? 0600 : 0644; }

}  // namespace tovrax::dispatch
