#pragma once
// Inside the documents folder: a document written where only the agent's user can read it, for the
// renderer to open by name, and removed when the object goes.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane {

class PrivateFile {
 public:
  // A new file in the user's temporary folder, owner-only from its creation, holding `bytes`.
  static result<PrivateFile> create(std::string_view bytes);

  PrivateFile(PrivateFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateFile& operator=(PrivateFile&&) = delete;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  std::string path_text() const;

 private:
  explicit PrivateFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace corvane
