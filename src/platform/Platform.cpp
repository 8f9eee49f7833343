/*
 * Carries wide-character paths to the POSIX file calls and wraps stream positions, file locks and
 * the process locale. Each function that takes a path first converts it with WideToUtf8 and gives
 * up before any system call if that fails, so errno says nothing about such a failure. The
 * conversions are done by hand and do not depend on the locale that SetUtf8Locale sets. FileLock
 * keeps its whole state in one descriptor, with -1 meaning that nothing is held.
 */
#include "platform/Platform.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Surrogates (0xD800 to 0xDFFF) are refused in both directions; a pair of them is not joined into
// one character.
bool IsScalarValue(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

}  // namespace

// On false, out keeps what was converted before the bad character, and DescribeOpenFailure prints
// that part. A null text leaves it empty.
bool WideToUtf8(const wchar_t* text, std::string& out) {
    out.clear();
    if (text == nullptr) return false;
    for (const wchar_t* p = text; *p != 0; ++p) {
        // A negative wchar_t turns into a value far above 0x10FFFF here and is refused by the
        // range check.
        const uint32_t cp = static_cast<uint32_t>(*p);
        if (!IsScalarValue(cp)) return false;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // For example, 0x20AC gives 0xE2 from its top four bits, then 0x82 and 0xAC from six
            // bits each.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

bool Utf8ToWide(const char* text, std::wstring& out) {
    out.clear();
    if (text == nullptr) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char lead = *p++;
        uint32_t cp;
        int extra;
        // The smallest code point that needs this many bytes, used below to refuse overlong forms.
        uint32_t min;
        if (lead < 0x80) {
            cp = lead, extra = 0, min = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F, extra = 1, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F, extra = 2, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07, extra = 3, min = 0x10000;
        } else {
            return false;
        }
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;  // also stops at the terminator
            cp = (cp << 6) | (*p & 0x3F);
        }
        // The bytes C0 AF decode to 0x2F, a slash, but two-byte forms start at 0x80, so they are
        // refused. Otherwise one path could be spelled in several ways.
        if (cp < min || !IsScalarValue(cp)) return false;
        out.push_back(static_cast<wchar_t>(cp));
    }
    return true;
}

namespace {

// Mode "wb" that empties only a file that holds bytes: truncating a file,
// even an empty one (a recording's lock creates it first), makes ext4 write
// all of its data out when it is closed.
FILE* OpenEmptied(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return nullptr;
    }
    // fdopen does not truncate, even with a "w" mode, so the ftruncate above is what empties the
    // file. On success the stream owns the descriptor; on failure it must be closed here.
    FILE* file = ::fdopen(fd, "wb");
    if (!file) ::close(fd);
    return file;
}

}  // namespace

FILE* OpenFile(const wchar_t* path, const char* mode) {
    std::string narrow;
    if (!WideToUtf8(path, narrow)) return nullptr;
    // Only the exact mode "wb" takes this route; any other mode goes to fopen with its usual
    // behaviour.
    if (std::strcmp(mode, "wb") == 0) return OpenEmptied(narrow);
    return std::fopen(narrow.c_str(), mode);
}

std::string DescribeOpenFailure(const wchar_t* path) {
    // Saved before the conversion, whose allocations may change errno. Callers must likewise call
    // this straight after the failed open.
    const int error = errno;
    std::string text;
    // A path that does not convert was never handed to the system.
    if (!WideToUtf8(path, text)) return text + "...: the path is not valid Unicode";
    return text + ": " + std::strerror(error);
}

int RemoveFile(const wchar_t* path) {
    std::string narrow;
    if (!WideToUtf8(path, narrow)) return -1;
    // unlink, not remove: a directory standing at the path is not ours.
    return unlink(narrow.c_str());
}

int Seek64(FILE* file, int64_t offset, int origin) {
    return fseeko(file, static_cast<off_t>(offset), origin);
}

int64_t Tell64(FILE* file) { return static_cast<int64_t>(ftello(file)); }

int64_t Tell32(FILE* file) {
    const int64_t pos = Tell64(file);
    // 2147483647 is returned as it is and 2147483648 becomes -1. A failed ftello is already -1 and
    // looks the same.
    return pos >= (int64_t{1} << 31) ? -1 : pos;
}

FileLock::Result FileLock::Lock(const wchar_t* path, bool create) {
    // A lock still held through this object's earlier open would make the new flock fail as busy.
    // It also means that a failed Lock leaves the object holding nothing.
    Release();
    std::string narrow;
    if (!WideToUtf8(path, narrow)) return kNoFile;
    const int fd = ::open(narrow.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) return kNoFile;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Read before close, which may overwrite errno.
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? kBusy : kNoFile;
    }
    m_fd = fd;
    return kLocked;
}

void FileLock::Release() {
    if (m_fd < 0) return;
    ::close(m_fd);  // the lock goes with the last descriptor of this open
    m_fd = -1;
}

bool FileLock::Truncate(int64_t size) {
    return m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(size)) == 0;
}

void SetUtf8Locale() {
    // setlocale changes the whole process. If neither locale is installed, the current one stays
    // in force.
    if (std::setlocale(LC_ALL, "en_US.utf8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
}

}  // namespace platform
