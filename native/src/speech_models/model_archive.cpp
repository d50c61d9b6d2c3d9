/*
 * Unpacks a compressed tar archive that has a single top folder into a newly made destination,
 * leaving out the top folder's name. Run walks the entries with libarchive and passes them to
 * Entry, which checks name, type and declared size before Folder or File touches the disk. These
 * steps return an empty optional to go on, or a finished outcome to stop. Failures go through
 * Failed, which removes the destination if this run made it.
 */
#include "speech_models/model_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file.hpp"

namespace kelvoran::speech_models {
namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// The path's components without "" and "."; empty with `unsafe` set when one is "..".
std::vector<std::string> Components(std::string_view path, bool& unsafe) {
  std::vector<std::string> parts;
  unsafe = false;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // Without the npos case, slash + 1 would wrap to 0 and the loop would see the same path for
    // ever.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      unsafe = true;
      return {};
    }
    parts.emplace_back(part);
  }
  return parts;
}

const char* KindOf(unsigned type) {
  switch (type) {
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a fifo";
    case AE_IFSOCK: return "a socket";
    default: return "an entry of an unknown kind";
  }
}

// More entries than any model has: a flood of empty files is refused as well as a flood of bytes.
constexpr std::size_t kMaxEntries = 10000;

// Places are counted from the top folder: "m/test_wavs/0.wav" and "m/README.md" are left out,
// while "m/docs/README.md" is unpacked.
bool Skipped(const std::vector<std::string>& parts) {
  return parts.size() >= 2 && (parts[1] == "test_wavs" || (parts.size() == 2 && parts[1] == "README.md"));
}

class Unpacker {
 public:
  Unpacker(fs::path destination, std::uint64_t limit, std::stop_token cancel,
           const std::function<void(std::uint64_t)>& read_so_far)
      : dest_(std::move(destination)), limit_(limit), cancel_(std::move(cancel)), read_so_far_(read_so_far) {}

  UnpackOutcome Run(const fs::path& archive_path) {
    std::error_code ec;
    // For a folder that exists, create_directory returns false without an error code, and that is
    // refused too. created_ is set only afterwards, so Failed cannot delete a folder this run did
    // not make.
    if (!fs::create_directory(dest_, ec) || ec) {
      return Failed(InstallFailure::kDisk, "cannot make " + dest_.string() + ": " + (ec ? ec.message() : "it exists"));
    }
    created_ = true;
    fs::permissions(dest_, fs::perms::owner_all, fs::perm_options::replace, ec);

    ArchivePtr a(archive_read_new());
    if (!a) return Failed(InstallFailure::kDisk, "out of memory");
    // Only the filters libarchive runs itself: never an outside program.
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
      return Failed(InstallFailure::kBadModel, "not a readable archive: " + ErrorOf(a.get()));
    }
    for (;;) {
      if (cancel_.stop_requested()) return Failed(InstallFailure::kCancelled, "cancelled");
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // ARCHIVE_FAILED and ARCHIVE_FATAL lie below ARCHIVE_WARN, so an entry read with a warning
      // is still used.
      if (r < ARCHIVE_WARN) return Failed(InstallFailure::kBadModel, "the archive cannot be read: " + ErrorOf(a.get()));
      // Entry 10000 passes and entry 10001 is refused; left-out files count too.
      if (++entries_ > kMaxEntries) {
        return Failed(InstallFailure::kTooLarge, "the archive holds more than " + std::to_string(kMaxEntries) + " entries");
      }
      if (auto failed = Entry(a.get(), entry)) return *failed;
      Report(a.get());
    }
    // Still empty when there were no entries or nothing but "./".
    if (top_.empty()) return Failed(InstallFailure::kBadModel, "the archive is empty");
    UnpackOutcome ok;
    ok.top_folder = top_;
    ok.unpacked = written_;
    return ok;
  }

 private:
  std::optional<UnpackOutcome> Entry(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr || *raw == '\0') return Failed(InstallFailure::kUnsafeArchive, "an entry without a name");
    const std::string name(raw);
    // A hard link can carry the type of a regular file, so it is recognised by its link target
    // before the type is looked at.
    if (archive_entry_hardlink(entry) != nullptr) {
      return Failed(InstallFailure::kUnsafeArchive, "a hard link: " + name);
    }
    const unsigned type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) return Failed(InstallFailure::kUnsafeArchive, "a symbolic link: " + name);
    if (type != AE_IFREG && type != AE_IFDIR) {
      return Failed(InstallFailure::kUnsafeArchive, std::string(KindOf(type)) + ": " + name);
    }
    // Looked for in the raw name, as Components drops empty parts and would turn "/a/x" into "a"
    // and "x".
    if (name.front() == '/') return Failed(InstallFailure::kUnsafeArchive, "an absolute path: " + name);
    bool dotdot = false;
    const auto parts = Components(name, dotdot);
    if (dotdot) return Failed(InstallFailure::kUnsafeArchive, "a path that leaves the folder: " + name);
    if (parts.empty()) {
      if (type == AE_IFDIR) return std::nullopt;  // "./"
      return Failed(InstallFailure::kUnsafeArchive, "an entry without a name: " + name);
    }
    // The first named entry settles the top folder and the rest must share it: after "m/a.txt",
    // "n/b.txt" is refused.
    if (top_.empty()) {
      top_ = parts[0];
    } else if (parts[0] != top_) {
      return Failed(InstallFailure::kBadModel,
                    "the archive holds more than one top folder (" + top_ + ", " + parts[0] + ")");
    }
    if (parts.size() == 1 && type != AE_IFDIR) {
      return Failed(InstallFailure::kBadModel, "a file beside the top folder: " + name);
    }
    // The declared size is optional; where present, it stops an oversize entry before a byte is
    // written: with a limit of 1000 and 700 written, a declared 400 fails. File counts the real
    // bytes again. A left-out file is held to the limit by itself and is not added to written_.
    if (archive_entry_size_is_set(entry)) {
      const la_int64_t size = archive_entry_size(entry);
      if (size < 0) return Failed(InstallFailure::kUnsafeArchive, "a negative size: " + name);
      const auto bytes = static_cast<std::uint64_t>(size);
      if (bytes > limit_ || (!Skipped(parts) && written_ + bytes > limit_)) return TooLarge(name);
    }
    if (Skipped(parts)) {
      archive_read_data_skip(a);
      return std::nullopt;
    }

    fs::path target = dest_;
    // A tar archive need not list parent folders, so they are made here. Index 0 is the top
    // folder, which dest_ stands for: "m/a/b/c.txt" makes a and a/b, and c.txt then goes into a/b.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
      target /= parts[i];
      if (auto failed = Folder(target, name)) return failed;
    }
    if (parts.size() > 1) target /= parts.back();
    if (type == AE_IFDIR) return parts.size() > 1 ? Folder(target, name) : std::nullopt;
    return File(a, target, name);
  }

  // Makes a folder of the model, or finds one this unpacking made.
  std::optional<UnpackOutcome> Folder(const fs::path& path, const std::string& name) {
    std::error_code ec;
    // symlink_status does not follow links, so a link would not pass as a folder. A folder already
    // there is accepted, because a file listed earlier may have needed it; a file of that name is
    // a duplicate.
    const auto status = fs::symlink_status(path, ec);
    if (fs::is_directory(status)) return std::nullopt;
    if (fs::exists(status)) return Failed(InstallFailure::kUnsafeArchive, "an entry that appears twice: " + name);
    if (!fs::create_directory(path, ec) || ec) {
      return Failed(InstallFailure::kDisk, "cannot make " + path.string() + ": " + ec.message());
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    return std::nullopt;
  }

  std::optional<UnpackOutcome> File(archive* a, const fs::path& path, const std::string& name) {
    std::error_code ec;
    // Different spellings can meet here: "m/a.txt" and "m/./a.txt" give the same target.
    if (fs::exists(fs::symlink_status(path, ec))) {
      return Failed(InstallFailure::kUnsafeArchive, "an entry that appears twice: " + name);
    }
    // Made new, never through a link: nothing can be there but what this unpacking wrote.
    auto file = platform::OwnerFile::Open(path, platform::OwnerFile::Mode::kCreateNew);
    if (!file.ok()) return Failed(InstallFailure::kDisk, file.error().Message());
    std::vector<char> buf(1 << 16);
    for (;;) {
      // Asked before each block of up to 64 KiB, so a single large file can be cancelled midway.
      if (cancel_.stop_requested()) return Failed(InstallFailure::kCancelled, "cancelled");
      const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return Failed(InstallFailure::kBadModel, "the archive cannot be read: " + ErrorOf(a));
      // Counted before the write, so the block that crosses the limit never reaches the disk.
      // archive_read_data fills the holes of sparse files with zeros, and these count as well.
      written_ += static_cast<std::uint64_t>(n);
      if (written_ > limit_) return TooLarge(name);
      if (auto s = file->Write(buf.data(), static_cast<std::size_t>(n)); !s.ok()) {
        return Failed(InstallFailure::kDisk, s.error().Message());
      }
      Report(a);
    }
    // Closed explicitly to learn of errors that a destructor could not return.
    if (auto s = file->Close(); !s.ok()) return Failed(InstallFailure::kDisk, s.error().Message());
    return std::nullopt;
  }

  void Report(archive* a) {
    // Filter -1 is the raw input, so this counts compressed bytes read, to be set against the
    // archive file's size and not the unpacked size.
    if (read_so_far_) read_so_far_(static_cast<std::uint64_t>(archive_filter_bytes(a, -1)));
  }

  UnpackOutcome TooLarge(const std::string& name) {
    return Failed(InstallFailure::kTooLarge,
                  "the archive unpacks to more than " + std::to_string(limit_) + " bytes (at " + name + ")");
  }

  UnpackOutcome Failed(InstallFailure failure, std::string message) {
    if (created_) {
      std::error_code ec;
      fs::remove_all(dest_, ec);
      created_ = false;
    }
    UnpackOutcome out;
    out.failure = failure;
    out.message = std::move(message);
    return out;
  }

  static std::string ErrorOf(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
  }

  fs::path dest_;
  std::uint64_t limit_;
  std::stop_token cancel_;
  // Only a reference, so the callable must outlive the Unpacker.
  const std::function<void(std::uint64_t)>& read_so_far_;
  bool created_ = false;
  std::string top_;
  std::uint64_t written_ = 0;
  std::size_t entries_ = 0;
};

}  // namespace

UnpackOutcome UnpackModelArchive(const fs::path& archive, const fs::path& destination,
                                 std::uint64_t max_unpacked_bytes, std::stop_token cancel,
                                 const std::function<void(std::uint64_t)>& read_so_far) {
  // The counters and the top folder are good for one Run, so each call gets a fresh Unpacker.
  return Unpacker(destination, max_unpacked_bytes, std::move(cancel), read_so_far).Run(archive);
}

}  // namespace kelvoran::speech_models
