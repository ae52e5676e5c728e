/*
 * Gives the language detection access to three text sources inside one game folder. The folder is
 * first checked to be absolute; then a source identifier is mapped to a fixed file name, opened
 * read-only and handed over as an object that reads at explicit offsets. The folder object exists
 * only during one detection call.
 */
#include "runtime/launcher/language/game_text_files.h"

#include <windows.h>

#include <limits>

namespace vorla::launcher {
namespace {

// Owns the handle from construction on and closes it once; copying is deleted because two owners
// would close the same handle.
class OpenFile final : public GameTextFile {
 public:
  OpenFile(HANDLE handle, uint64_t size) : handle_(handle), size_(size) {}
  ~OpenFile() override { CloseHandle(handle_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  uint64_t size() const override { return size_; }

  bool read(uint64_t offset, void* out, size_t length, size_t& read) override {
    read = 0;
    // ReadFile takes a 32-bit count, so a longer request is refused instead of being cut.
    if (length > std::numeric_limits<DWORD>::max()) return false;
    // The offset travels in two 32-bit halves: 0x100000010 becomes OffsetHigh 1 and Offset 0x10.
    // Each read names its own position and does not depend on an earlier one.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const bool ok = ReadFile(handle_, out, static_cast<DWORD>(length), &done, &at) != FALSE;
    // Set on failure too; a successful read near the end of the file can be shorter than asked.
    read = done;
    return ok;
  }

 private:
  HANDLE handle_;
  uint64_t size_;
};

class FolderFiles final : public GameTextFiles {
 public:
  explicit FolderFiles(std::wstring folder) : folder_(std::move(folder)) {
    if (!folder_.empty() && folder_.back() != L'\\' && folder_.back() != L'/') folder_ += L'\\';
  }

  Opened open(GameTextSource source, std::unique_ptr<GameTextFile>& file) override {
    // A source that is neither of the first two falls through to MP2_Data.ras.
    const wchar_t* name = source == kTextSourceLooseFile       ? L"data\\dialogtexts.txt"
                          : source == kTextSourceEnglishArchive ? L"MP2_English.ras"
                                                                : L"MP2_Data.ras";
    const std::wstring path = folder_ + name;
    // Full sharing lets the open succeed while another program holds the file for writing or
    // renames it.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // An absent file is told apart from one that exists but cannot be opened.
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Opened::Missing : Opened::Failed;
    }
    // Only a plain disk file: no directory, device or pipe.
    BY_HANDLE_FILE_INFORMATION information{};
    LARGE_INTEGER size{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(handle, &size) ||
        size.QuadPart < 0) {
      CloseHandle(handle);
      // Set after CloseHandle, which could itself change the last error.
      SetLastError(ERROR_INVALID_DATA);
      return Opened::Failed;
    }
    file = std::make_unique<OpenFile>(handle, static_cast<uint64_t>(size.QuadPart));
    return Opened::Ok;
  }

 private:
  std::wstring folder_;
};

// Looks at the first three characters only: "C:\Games" passes, while "C:Games" and "\Games" do
// not, because they depend on the current drive or directory.
bool absolute_folder(const std::wstring& folder) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  const bool drive = folder.size() >= 3 && ((folder[0] >= L'A' && folder[0] <= L'Z') ||
                                            (folder[0] >= L'a' && folder[0] <= L'z')) &&
                     folder[1] == L':' && separator(folder[2]);
  const bool share = folder.size() >= 3 && separator(folder[0]) && separator(folder[1]) && !separator(folder[2]);
  return drive || share;
}

}  // namespace

GameLanguageDetection detect_game_language(const std::wstring& game_folder) {
  if (!absolute_folder(game_folder)) return {};
  FolderFiles files(game_folder);
  return detect_game_language(files);
}

}  // namespace vorla::launcher
