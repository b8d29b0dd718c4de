// The asset server behind the page's URLs: cached app icons first, then the embedded UI, then
// LocalFileHandler, which serves a local file named by the URL path, but only the files this run
// may show (below the data directory, or dropped on the window or picked in a dialog).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrax::shell {

struct AssetResponse {
  int status = 200;
  std::string contentType;  // empty: none of its own
  std::string body;
};

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
  std::string_view data;
};

// The UI built into the program (generated from frontend/dist at build time).
std::span<const EmbeddedFile> embeddedUi();

// Which local files the page may load.
class FileAccessPolicy {
 public:
  // `dataDir` answers the data directory of the moment (it may change while the program runs).
  explicit FileAccessPolicy(std::function<std::string()> dataDir) : dataDir_(std::move(dataDir)) {}

  // Grants a file the user dropped or picked (a folder grants what lies below it).
  void grant(const std::string& path);
  // True when the resolved path is the data directory's or a granted one.
  bool allows(const std::string& path) const;

 private:
  std::function<std::string()> dataDir_;
  mutable std::mutex mu_;
  std::set<std::string> granted_;  // resolved paths
};

// "a%20b" -> "a b"; none for a malformed escape or a NUL byte.
std::optional<std::string> percentDecode(std::string_view s);

// Media type of an embedded file by its extension.
std::string contentTypeFor(std::string_view path);

// Serves the absolute local path (already decoded): 200 with the bytes and no content type, or
// 400 with a text naming the path when it cannot be read or may not be shown.
AssetResponse serveLocalFile(const std::string& path, const FileAccessPolicy& policy);

class AssetServer {
 public:
  // Answers a request itself, or passes it on with none.
  using Middleware = std::function<std::optional<AssetResponse>(const std::string& path)>;

  AssetServer(std::span<const EmbeddedFile> files, Middleware icons, const FileAccessPolicy& policy);

  // `rawPath` is the URL path as sent, still percent-encoded.
  AssetResponse serve(std::string_view rawPath) const;

 private:
  std::span<const EmbeddedFile> files_;
  Middleware icons_;
  const FileAccessPolicy& policy_;
};

}  // namespace tovrax::shell
