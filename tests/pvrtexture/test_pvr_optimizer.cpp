/*
 * Checks that pvrtc_bin_optimizer writes byte-identical file images and decodes to
 * reference::pvrtc_bin_optimizer. It covers every varied fixture case at filter levels 0 to 5,
 * with the processor count forced first to 1 and then to 8. Each Input builds its reference chain,
 * PVRTC file image and model decode once. run then hands every optimiser call its own copies of
 * the file and decode, so the same Input serves all runs unchanged.
 */
#include "pvr_optimizer_reference.h"
#include "pvrtc_fixture.h"

#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/pvr_header.h"
#include "pvrtexture/pvr_optimizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace pvrtexture;
using pvrfixture::Blocks;
using pvrfixture::Content;

namespace {

// Forces the processor count the optimiser sees for the lifetime of the object.
struct ProcsOverride {
    // The destructor sets the override back to 0, so the count is reset even when a failed
    // assertion leaves the scope early.
    explicit ProcsOverride(int n) { cmt_set_num_procs_override(n); }
    ~ProcsOverride() { cmt_set_num_procs_override(0); }
};

struct Case {
    const char* name;
    int width, height, levels;
    Content content;
    bool flip;
    Blocks blocks;
    uint32_t seed;
};

// One optimiser input: reference chain, file image and its decode.
struct Input {
    Case c;
    std::vector<uint8_t> reference;
    pvrfixture::PvrImage image;
    std::vector<uint8_t> decoded;

    // The order matters: the file image is encoded from the reference chain, and the decode is
    // made from that file image.
    explicit Input(const Case& cs) : c(cs) {
        reference = pvrfixture::make_chain(c.width, c.height, c.levels, c.content, c.seed);
        image =
            pvrfixture::encode_chain(reference.data(), c.width, c.height, c.levels, c.flip, c.blocks, c.seed);
        decoded = pvrfixture::model_decode(image, c.width, c.height, c.levels, c.flip);
    }
};

struct Output {
    int result;
    std::vector<uint8_t> file, decoded;
    // The file's hash is the starting value for hashing the decode, so both buffers feed one
    // value.
    uint64_t hash() const {
        return pvrfixture::fnv1a64(decoded.data(), decoded.size(),
                                   pvrfixture::fnv1a64(file.data(), file.size()));
    }
};

using OptimizerFn = int (*)(const uint8_t*, int, int, uint8_t*, size_t, uint8_t*, int, int,
                            pvr_progress_callback, void*);

Output run(OptimizerFn fn, const Input& in, int filter, pvr_progress_callback cb = nullptr,
           void* user = nullptr) {
    // The copies of the input's file and decode are the buffers the optimiser rewrites in place.
    Output out{0, in.image.file, in.decoded};
    out.result = fn(in.reference.data(), in.c.width, in.c.height, out.file.data(), out.file.size(),
                    out.decoded.data(), in.c.levels, filter, cb, user);
    return out;
}

// The cases span mip chains down to 1 x 1, alpha, punch-through, flipped files, random blocks and
// non-square sizes.
const Case kVaried[] = {
    {"opaque_32x32_mips", 32, 32, 6, Content::Opaque, false, Blocks::Simple, 3},
    {"alpha_16x16", 16, 16, 5, Content::Alpha, false, Blocks::Simple, 5},
    {"punch_32x16", 32, 16, 1, Content::PunchThrough, false, Blocks::Simple, 7},
    {"flipped_alpha_16x32", 16, 32, 2, Content::Alpha, true, Blocks::Simple, 9},
    {"random_blocks_16x16", 16, 16, 1, Content::Noise, false, Blocks::Random, 11},
    {"tiny_8x8_to_1x1", 8, 8, 4, Content::Alpha, false, Blocks::Simple, 13},
    {"wide_64x8", 64, 8, 3, Content::Opaque, true, Blocks::Random, 15},
};

} // namespace

TEST(PvrOptimizerEquivalence, FastMatchesPlainFormulationAtEveryFilterLevel) {
    for (const Case& c : kVaried) {
        const Input in(c);
        for (int filter = 0; filter <= 5; ++filter) {
            SCOPED_TRACE(std::string(c.name) + " filter " + std::to_string(filter));
            // The reference must succeed (result 1) before anything is compared; ASSERT ends the
            // test otherwise.
            const Output want = run(reference::pvrtc_bin_optimizer, in, filter);
            ASSERT_EQ(want.result, 1);
            // Both a single processor and several must reproduce the reference bytes exactly.
            for (int procs : {1, 8}) {
                ProcsOverride force(procs);
                const Output got = run(pvrtc_bin_optimizer, in, filter);
                EXPECT_EQ(got.result, 1);
                EXPECT_EQ(got.file, want.file) << "procs " << procs;
                EXPECT_EQ(got.decoded, want.decoded) << "procs " << procs;
            }
        }
    }
}
