// Conversion between BGRA chains and PVR file images through the texture kit. The kit's textures are
// saved to a temporary file and read back, so every format (the library's own writers included) ends up
// as the same kind of file image.
#include "pvrtexture/pvrlib_conv.h"

#include "os/folders.h"
#include "os/process.h"
#include "texkit/byte_order.h"
#include "texkit/pvr_file.h"
#include "texkit/pvr_header.h"
#include "texkit/transform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

int sg_pvrt_gen_mipmap = 0;
int sg_etc1_optimize = 7;
int sg_pvrt_flip = 0;
int sg_etc2_quality = 1;

namespace {

constexpr size_t kMaxFileSize = 104'857'600; // 100 MiB
constexpr unsigned kTempNameAttempts = 1000;

std::atomic<unsigned> g_temp_counter{0};

// Closes a file descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting whether the close (and the writes it completes) succeeded.
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Removes a temporary file when the conversion using it ends, whichever way.
class TempFile {
public:
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::optional<texkit::PixelFormat> kit_format(int32_t format) {
    switch (format) {
    case ZELPVR_FORMAT_PVRTC_2BPP:
        return texkit::PixelFormat::Pvrtc2;
    case ZELPVR_FORMAT_PVRTC_4BPP:
        return texkit::PixelFormat::Pvrtc4;
    case ZELPVR_FORMAT_RGBA4444:
        return texkit::PixelFormat::Rgba4444;
    case ZELPVR_FORMAT_RGBA5551:
        return texkit::PixelFormat::Rgba5551;
    case ZELPVR_FORMAT_RGB565:
        return texkit::PixelFormat::Rgb565;
    default:
        return std::nullopt;
    }
}

bool is_16bit(int32_t format) {
    return format >= ZELPVR_FORMAT_RGBA4444 && format <= ZELPVR_FORMAT_RGB565;
}

// Legacy pixel types the decoder takes (the low byte of the flags word).
bool legacy_pixel_type_accepted(uint32_t type) {
    static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {{0, 13},  {16, 27},  {32, 54},   {64, 70},
                                                                {80, 95}, {97, 124}, {128, 133}, {144, 181}};
    return std::any_of(std::begin(kRanges), std::end(kRanges),
                       [&](const auto& r) { return type >= r.first && type <= r.second; });
}

// The MIP chain the kit generates: as many levels as both sides halve evenly, at most the library's limit,
// so that the file image has the size that zelpvr07 computes.
uint32_t generated_levels(uint32_t width, uint32_t height) {
    return std::min(calc_mip_count(width, height), ZELPVR_MAX_LEVELS);
}

bool convert_to_file(const uint8_t* bgra, uint32_t width, uint32_t height, const std::filesystem::path& path,
                     int32_t format, uint32_t requested_levels, int32_t v3_header) {
    switch (format) {
    case ZELPVR_FORMAT_PVRTC_2BPP:
        if (!is_power_of_2(width) || !is_power_of_2(height) || width < 16 || height < 8)
            return false;
        break;
    case ZELPVR_FORMAT_PVRTC_4BPP:
        if (!is_power_of_2(width) || !is_power_of_2(height) || width < 8 || height < 8)
            return false;
        break;
    case ZELPVR_FORMAT_RGBA4444:
    case ZELPVR_FORMAT_RGBA5551:
    case ZELPVR_FORMAT_RGB565:
        break;
    default:
        // ETC1 and ETC2 have writers of their own, which are not part of this build yet.
        return false;
    }
    const texkit::PixelFormat target = *kit_format(format);

    // The levels of the caller's chain: while both sides halve evenly.
    uint32_t levels = 1;
    for (uint32_t w = width, h = height;
         levels < std::max(requested_levels, 1u) && w > 1 && h > 1 && w % 2 == 0 && h % 2 == 0;
         w /= 2, h /= 2)
        ++levels;

    // Legacy 16-bit files come from the library's own writer, which reverses the rows itself when flipping.
    const bool own_writer = !v3_header && is_16bit(format);
    const bool generate = sg_pvrt_gen_mipmap && calc_mip_count(width, height) > 1;
    if (own_writer && !generate)
        return save_pvr2_16bit(path, format, bgra, width, height, levels);

    auto texture = texkit::Texture::create({texkit::PixelFormat::Rgba8, width, height, levels});
    if (!texture)
        return false;
    conv_bgra_to_rgba(texture->data().data(), bgra, texture->data().size());
    if (own_writer) {
        if (!texkit::generate_mipmaps(*texture, generated_levels(width, height)))
            return false;
        std::vector<uint8_t> chain(texture->data().size());
        conv_bgra_to_rgba(chain.data(), texture->data().data(), chain.size());
        return save_pvr2_16bit(path, format, chain.data(), width, height, texture->header().levels);
    }

    if (sg_pvrt_flip && !texkit::flip_y(*texture))
        return false;
    if (generate && !texkit::generate_mipmaps(*texture, generated_levels(width, height)))
        return false;
    if (!texkit::transcode(*texture, target))
        return false;
    std::vector<uint8_t> file = v3_header ? texkit::save_pvr3(*texture) : texkit::save_pvr_legacy(*texture);
    // The library's legacy PVRTC files record the number of levels including the top one.
    if (!v3_header && levels >= 2 && !sg_pvrt_gen_mipmap)
        texkit::store_le32(file.data() + 12, levels);
    return write_mem_to_file(path, file.data(), file.size());
}

bool convert_to_chain(const uint8_t* pvr, size_t size, uint8_t** out_bgra, uint32_t* out_width,
                      uint32_t* out_height, uint32_t* out_levels) {
    auto header = texkit::read_pvr_legacy_header(pvr, size);
    if (!header || !legacy_pixel_type_accepted(header->legacy_pixel_type()))
        header = texkit::read_pvr3_header(pvr, size);
    if (!header)
        return false;
    const uint32_t header_width = header->width, header_height = header->height,
                   header_levels = header->levels;
    if (header_width > ZELPVR_MAX_SIDE || header_height > ZELPVR_MAX_SIDE)
        return false;
    *out_bgra = nullptr;
    *out_width = *out_height = *out_levels = 0;

    auto texture = texkit::load_pvr(pvr, size);
    if (!texture)
        return false;
    const uint32_t width = texture->header().width, height = texture->header().height;
    *out_width = width;
    *out_height = height;
    // A format the kit cannot decode fails here rather than handing out undecoded bytes as pixels.
    if (!texkit::transcode(*texture, texkit::PixelFormat::Rgba8))
        return false;
    if (texture->header().flipped_y && !texkit::flip_y(*texture))
        return false;

    const size_t total = texture->data().size();
    size_t bytes = size_t(width) * height * 4;
    if (total < bytes)
        return false;
    uint32_t levels = 1;
    for (uint32_t w = width, h = height;
         levels < header_levels && w > 1 && h > 1 && w % 2 == 0 && h % 2 == 0;) {
        w /= 2, h /= 2;
        const size_t level = size_t(w) * h * 4;
        if (bytes + level > total)
            break;
        bytes += level;
        ++levels;
    }

    PvrlibBuffer chain(static_cast<uint8_t*>(pvrlib_alloc(bytes)));
    if (!chain)
        return false;
    conv_bgra_to_rgba(chain.get(), texture->data().data(), bytes);
    *out_bgra = chain.release();
    *out_levels = levels;
    return true;
}

} // namespace

void pvrlib_set_option(int gen_mipmap, int etc1_optimize, int flip, int etc2_quality) {
    sg_pvrt_gen_mipmap = gen_mipmap;
    sg_etc1_optimize = etc1_optimize;
    sg_pvrt_flip = flip;
    sg_etc2_quality = etc2_quality;
}

void* pvrlib_alloc(size_t size) {
    return std::calloc(std::max<size_t>(size, 1), 1);
}

void pvrlib_free(void* p) {
    std::free(p);
}

bool pvrlib_conv_mem_to_pvr_mem(const uint8_t* bgra, uint32_t width, uint32_t height, uint8_t** out_pvr,
                                size_t* out_size, int32_t format, uint32_t levels, ZELPVR_CALLBACK callback,
                                void* user_data, int32_t v3_header) {
    if (!bgra || !out_pvr || !out_size || width == 0 || height == 0 || (v3_header != 0 && v3_header != 1))
        return false;
    if ((format == ZELPVR_FORMAT_PVRTC_2BPP || format == ZELPVR_FORMAT_PVRTC_4BPP) &&
        (!is_power_of_2(width) || !is_power_of_2(height)))
        return false;
    *out_pvr = nullptr;
    *out_size = 0;
    try {
        std::filesystem::path name;
        if (!get_my_temp_fname(name, ".pvr"))
            return false;
        const TempFile temp(std::move(name));
        if (!pvrlib_conv_mem_to_pvr(bgra, width, height, temp.path(), format, levels, callback, user_data,
                                    v3_header))
            return false;
        return read_file_to_mem(temp.path(), out_pvr, out_size);
    } catch (...) {
        return false;
    }
}

bool pvrlib_conv_mem_to_pvr(const uint8_t* bgra, uint32_t width, uint32_t height,
                            const std::filesystem::path& path, int32_t format, uint32_t levels,
                            [[maybe_unused]] ZELPVR_CALLBACK callback, [[maybe_unused]] void* user_data,
                            int32_t v3_header) {
    if (!bgra || path.empty() || width < 1 || width > ZELPVR_MAX_SIDE || height < 1 ||
        height > ZELPVR_MAX_SIDE || (v3_header != 0 && v3_header != 1))
        return false;
    try {
        return convert_to_file(bgra, width, height, path, format, levels, v3_header);
    } catch (...) {
        return false;
    }
}

bool pvrlib_conv_pvr_mem_to_mem(const uint8_t* pvr, size_t size, uint8_t** out_bgra, uint32_t* out_width,
                                uint32_t* out_height, uint32_t* out_levels) {
    if (!pvr || size == 0 || !out_bgra || !out_width || !out_height || !out_levels)
        return false;
    try {
        return convert_to_chain(pvr, size, out_bgra, out_width, out_height, out_levels);
    } catch (...) {
        return false;
    }
}

bool get_my_temp_fname(std::filesystem::path& out_path, const char* extension) {
    try {
        const std::filesystem::path folder = os::temp_folder();
        if (folder.empty())
            return false;
        const unsigned pid = os::current_process_id();
        for (unsigned attempt = 0; attempt < kTempNameAttempts; ++attempt) {
            char name[20];
            std::snprintf(name, sizeof name, "zel_p%u%u", g_temp_counter.fetch_add(1), pid);
            std::filesystem::path path = folder / (std::string(name) + (extension ? extension : ""));
            // Exclusive creation: a name in use belongs to someone else and is skipped, never deleted.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                out_path = std::move(path);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
    } catch (...) {
    }
    return false;
}

bool read_file_to_mem(const std::filesystem::path& path, uint8_t** out_data, size_t* out_size) {
    if (!out_data || !out_size)
        return false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        uint64_t(st.st_size) > kMaxFileSize)
        return false;
    const size_t size = size_t(st.st_size);
    PvrlibBuffer buffer(static_cast<uint8_t*>(pvrlib_alloc(size + size / 2)));
    if (!buffer)
        return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd.get(), buffer.get() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // an error, or the file shrank under us
        done += size_t(n);
    }
    *out_data = buffer.release();
    *out_size = size;
    return true;
}

bool write_mem_to_file(const std::filesystem::path& path, const void* data, size_t size) {
    if (path.empty() || !data || size == 0)
        return false;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return false;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd.get(), p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    if (!fd.close() || done < size) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

void conv_bgra_to_rgba(void* dst, const void* src, size_t bytes) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    const size_t whole = bytes / 4 * 4;
    for (size_t i = 0; i < whole; i += 4) {
        const uint8_t b = s[i], g = s[i + 1], r = s[i + 2], a = s[i + 3];
        d[i] = r, d[i + 1] = g, d[i + 2] = b, d[i + 3] = a;
    }
    const size_t tail = bytes - whole;
    std::memmove(d + whole, s + whole, tail);
    if (tail == 3)
        std::swap(d[whole], d[whole + 2]);
}

uint32_t calc_mip_count(uint32_t width, uint32_t height) {
    uint32_t count = 1;
    for (; width > 1 && height > 1 && width % 2 == 0 && height % 2 == 0; width /= 2, height /= 2)
        ++count;
    return count;
}

bool is_power_of_2(uint32_t value) {
    return value >= 1 && value <= 8192 && (value & (value - 1)) == 0;
}

bool is_pvr2_header(const void* data, size_t size) {
    return texkit::read_pvr_legacy_header(static_cast<const uint8_t*>(data), size).has_value();
}

bool is_pvr3_header(const void* data, size_t size) {
    return texkit::read_pvr3_header(static_cast<const uint8_t*>(data), size).has_value();
}
