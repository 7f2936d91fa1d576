/*
 * Walks the boxes of a fragmented MP4 stream as its bytes arrive and cuts completed ranges into
 * records with microsecond times. append() gathers bytes in buffer_ and steps over top-level boxes
 * from scanned_; parseMoov() fills the track table once, parseMoof() and parseTraf() collect the
 * coming fragment's facts in fragment_, and takeRecord() cuts the bytes out. The order is fixed:
 * moov first, then moof and mdat in turn, and a breach ends in fail(), after which append() takes
 * nothing more. The parsers work on pointers into buffer_, so they must be finished before
 * takeRecord() or fail() changes it.
 */
#include "engine/FragmentedMP4Splitter.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

namespace {

uint32_t be32(const uint8_t* p)
{
    // Each byte is widened before its shift, because a plain uint8_t promotes to signed int and a
    // byte of 0x80 or more shifted by 24 would not fit. The bytes 00 01 5F 90 give 90000.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t be64(const uint8_t* p)
{
    return (uint64_t{be32(p)} << 32) | be32(p + 4);
}

bool isType(const uint8_t* type, const char (&name)[5])
{
    // Compares exactly four bytes: the type in the stream has no terminating zero, while the
    // literal's fifth character is one.
    return std::memcmp(type, name, 4) == 0;
}

// A box's header: its type and where its payload lies.
struct BoxHeader {
    // Points into the bytes that were parsed, so it is valid only as long as they stay in place.
    const uint8_t* type = nullptr;
    size_t headerSize = 0;
    uint64_t size = 0; // header included
};

// Reads a box header at p with `available` bytes; false when the header itself is cut
// short. size 0 ("to the end of the file") is not used by a fragmenting muxer and reads as
// a fault (size < headerSize).
bool readBoxHeader(const uint8_t* p, size_t available, BoxHeader& header)
{
    if (available < 8) {
        return false;
    }
    header.type = p + 4;
    header.size = be32(p);
    header.headerSize = 8;
    // A 32-bit size of 1 means that the real size follows the type as a 64-bit number, which makes
    // the header 16 bytes long instead of 8.
    if (header.size == 1) {
        if (available < 16) {
            return false;
        }
        header.size = be64(p + 8);
        header.headerSize = 16;
    }
    return true;
}

// Calls visit(type, payload, payloadSize) for each child box inside [p, p + size); false
// when a child overruns its parent.
bool forEachChild(const uint8_t* p, size_t size,
                  const std::function<bool(const uint8_t*, const uint8_t*, size_t)>& visit)
{
    size_t offset = 0;
    while (offset < size) {
        BoxHeader header;
        // Requiring at least the header's own size keeps the payload length below from wrapping
        // and makes every round advance, so the loop ends. One to seven stray bytes after the last
        // child also count as a fault, since no header fits in them.
        if (!readBoxHeader(p + offset, size - offset, header) || header.size < header.headerSize ||
            header.size > size - offset) {
            return false;
        }
        // A false from the visitor stops the walk and becomes the result, so callers cannot tell
        // it from a child that overruns; nested walks pass a fault outwards this way.
        if (!visit(header.type, p + offset + header.headerSize, static_cast<size_t>(header.size) - header.headerSize)) {
            return false;
        }
        offset += static_cast<size_t>(header.size);
    }
    return true;
}

// Bounds-checked reading through a full box's payload.
class Cursor {
public:
    Cursor(const uint8_t* p, size_t size) : p_(p), size_(size) {}
    bool u32(uint32_t& value)
    {
        // offset_ never passes size_, so the subtraction cannot wrap. A read that fails leaves
        // both the value and the position as they were, which lets callers chain reads with && and
        // ||.
        if (size_ - offset_ < 4) {
            return false;
        }
        value = be32(p_ + offset_);
        offset_ += 4;
        return true;
    }
    bool u64(uint64_t& value)
    {
        if (size_ - offset_ < 8) {
            return false;
        }
        value = be64(p_ + offset_);
        offset_ += 8;
        return true;
    }
    bool skip(size_t count)
    {
        if (size_ - offset_ < count) {
            return false;
        }
        offset_ += count;
        return true;
    }

private:
    const uint8_t* p_;
    size_t size_;
    size_t offset_ = 0;
};

// Bit 16 of a sample's flags word. A sample with the bit clear, including one whose flags are all
// zero, counts as a sync sample.
constexpr uint32_t kSampleIsNonSync = 0x00010000;

} // namespace

uint32_t FragmentedMP4Splitter::videoTimescale() const
{
    const auto found = tracks_.find(videoTrackID_);
    // Before the moov box the table is empty, so the lookup misses and the answer is 0.
    return found == tracks_.end() ? 0 : found->second.timescale;
}

void FragmentedMP4Splitter::fail(std::string why)
{
    // The text must not be empty, because failed() is nothing more than a test of this string.
    failure_ = std::move(why);
    // Drops the held bytes, since nothing will be cut from them any more. Pointers into buffer_
    // are dead from here on, so callers leave their parsing at once.
    buffer_.clear();
    buffer_.shrink_to_fit();
    scanned_ = 0;
}

int64_t FragmentedMP4Splitter::toMicroseconds(uint64_t value) const
{
    const uint64_t scale = videoTimescale();
    if (scale == 0) {
        return 0;
    }
    // Split so that nothing overflows for any 64-bit time and 32-bit scale.
    const uint64_t whole = value / scale;
    // The remainder is below the scale and thus below 2^32, so multiplying it by a million fits
    // easily in 64 bits. With a scale of 90000, the value 135000 splits into 1 whole second and
    // 45000 units, giving 1000000 + 500000 = 1500000.
    const uint64_t rest = value % scale;
    return static_cast<int64_t>(whole * 1'000'000 + rest * 1'000'000 / scale);
}

// Cuts the first `end` bytes of buffer_ into a record. These include boxes that were merely
// stepped over earlier, because scanned_ moves past them without removing them.
CMAFFragmentRecord FragmentedMP4Splitter::takeRecord(size_t end, int64_t startCTS, int64_t duration,
                                                     int64_t sequenceNumber, int64_t flags)
{
    CMAFFragmentRecord record;
    // When the record takes everything that is held, the vector is moved instead of copied.
    if (end == buffer_.size()) {
        record.data = std::make_shared<const std::vector<uint8_t>>(std::move(buffer_));
        // A moved-from vector has no guaranteed content, so it is set to empty before the next
        // append relies on its size.
        buffer_ = {};
    } else {
        record.data = std::make_shared<const std::vector<uint8_t>>(buffer_.begin(),
                                                                   buffer_.begin() + static_cast<std::ptrdiff_t>(end));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // The remaining bytes now begin at the front of buffer_, so scanning starts there again.
    scanned_ = 0;
    record.startCTS = startCTS;
    record.duration = duration;
    record.sequenceNumber = sequenceNumber;
    record.flags = flags;
    return record;
}

std::vector<CMAFFragmentRecord> FragmentedMP4Splitter::append(const uint8_t* data, size_t size)
{
    std::vector<CMAFFragmentRecord> records;
    if (failed() || size == 0) {
        return records;
    }
    // Checked before the new bytes are copied or parsed, so they count in full, even those that
    // would complete a record. A total of exactly the limit is still accepted.
    if (buffer_.size() + size > kMaximumBufferedBytes) {
        fail("more than " + std::to_string(kMaximumBufferedBytes) + " bytes without a complete fragment");
        return records;
    }
    buffer_.insert(buffer_.end(), data, data + size);

    // One write may complete several records, so the loop runs until a box is incomplete or a
    // fault occurs. Records gathered before a fault are still returned by that call.
    while (!failed()) {
        BoxHeader header;
        // Also the normal way out when every held byte has been scanned. scanned_ stays put, so
        // the next append reads this header again from its start.
        if (!readBoxHeader(buffer_.data() + scanned_, buffer_.size() - scanned_, header)) {
            break;
        }
        // Catches a size of 0 as well as a 64-bit size below 16, either of which would break the
        // arithmetic that follows.
        if (header.size < header.headerSize) {
            fail("a top-level box of size " + std::to_string(header.size));
            break;
        }
        // Compared in 64 bits before any narrowing, so the casts to size_t below cannot lose
        // anything: the box is known to fit in the buffer.
        if (header.size > buffer_.size() - scanned_) {
            break; // the rest of the box is still to come
        }
        const uint8_t* payload = buffer_.data() + scanned_ + header.headerSize;
        const size_t payloadSize = static_cast<size_t>(header.size) - header.headerSize;
        const size_t end = scanned_ + static_cast<size_t>(header.size);

        // Until the moov box is complete, other boxes such as ftyp are only stepped over and leave
        // as part of the initialisation record.
        if (!initialisationDone_) {
            if (isType(header.type, "moof") || isType(header.type, "mdat")) {
                fail("media before the moov box");
                break;
            }
            if (isType(header.type, "moov")) {
                if (!parseMoov(payload, payloadSize)) {
                    break;
                }
                initialisationDone_ = true;
                // takeRecord() has already reset scanned_ to 0, so this branch must not set it to
                // `end` as the others do.
                records.push_back(takeRecord(end, 0, 0, 0, CMAFFragmentRecord::kFlagInitialisationSegment));
                continue;
            }
            scanned_ = end;
            continue;
        }

        if (isType(header.type, "moof")) {
            // fragment_.seen links the pair: a moof sets it and the finished mdat clears it, so
            // two moofs in a row or a lone mdat are faults.
            if (fragment_.seen) {
                fail("a moof box without its mdat");
                break;
            }
            if (!parseMoof(payload, payloadSize)) {
                break;
            }
            // The moof stays in the buffer to leave together with its mdat. With a 24-byte styp, a
            // 600-byte moof and a 5000-byte mdat, scanned_ goes 0, 24, 624 and the record is cut
            // at 5624.
            scanned_ = end;
            continue;
        }
        if (isType(header.type, "mdat")) {
            if (!fragment_.seen) {
                fail("an mdat box without a moof box");
                break;
            }
            // A fragment without video samples' track is placed where the last video fragment
            // ended, or at 0 when there was none yet.
            int64_t start = lastVideoEnd_;
            int64_t videoEnd = lastVideoEnd_;
            if (fragment_.hasVideo) {
                start = toMicroseconds(fragment_.videoStart);
                videoEnd = toMicroseconds(fragment_.videoEnd);
                lastVideoEnd_ = videoEnd;
            }
            // The flag is set when any video sample of the fragment is a sync sample;
            // startsWithKeyFrame below tells whether the very first one is.
            const int64_t flags = fragment_.videoKeyFrame ? CMAFFragmentRecord::kFlagKeyFrame : 0;
            records.push_back(takeRecord(end, start, videoEnd, fragment_.sequenceNumber, flags));
            records.back().startsWithKeyFrame = fragment_.videoStartsWithKeyFrame;
            fragment_ = {};
            continue;
        }
        // styp, sidx, prft, free…: they belong to the fragment that follows.
        scanned_ = end;
    }
    return records;
}

bool FragmentedMP4Splitter::parseMoov(const uint8_t* box, size_t size)
{
    // Filled locally and moved into tracks_ only after all checks pass, so a faulty moov leaves
    // the members untouched.
    std::map<uint32_t, Track> tracks;
    uint32_t videoTrackID = 0;
    const bool ok = forEachChild(box, size, [&](const uint8_t* type, const uint8_t* payload, size_t payloadSize) {
        if (isType(type, "trak")) {
            uint32_t trackID = 0;
            Track track;
            const bool trakOk = forEachChild(payload, payloadSize, [&](const uint8_t* t, const uint8_t* p, size_t s) {
                if (isType(t, "tkhd")) {
                    Cursor c(p, s);
                    uint32_t versionFlags = 0;
                    // Version 1 of tkhd stores its creation and modification times in 64 bits
                    // each, so 16 bytes instead of 8 lie before the track ID.
                    if (!c.u32(versionFlags) || !c.skip((versionFlags >> 24) == 1 ? 16 : 8) || !c.u32(trackID)) {
                        return false;
                    }
                } else if (isType(t, "mdia")) {
                    return forEachChild(p, s, [&](const uint8_t* mt, const uint8_t* mp, size_t ms) {
                        Cursor c(mp, ms);
                        if (isType(mt, "mdhd")) {
                            uint32_t versionFlags = 0;
                            // The two times before the time scale grow from 8 to 16 bytes in
                            // version 1, just as in tkhd.
                            return c.u32(versionFlags) && c.skip((versionFlags >> 24) == 1 ? 16 : 8) &&
                                   c.u32(track.timescale);
                        }
                        if (isType(mt, "hdlr")) {
                            uint32_t handler = 0;
                            // Skips version and flags and one reserved 32-bit field to reach the
                            // handler type.
                            if (!c.skip(8) || !c.u32(handler)) {
                                return false;
                            }
                            track.video = handler == 0x76696465; // "vide"
                        }
                        return true;
                    });
                }
                return true;
            });
            // An ID of 0 also covers a trak without a tkhd, as the variable then keeps its initial
            // value.
            if (!trakOk || trackID == 0) {
                return false;
            }
            // With several video tracks the first in the box wins, and only its times reach the
            // records.
            if (track.video && videoTrackID == 0) {
                videoTrackID = trackID;
            }
            tracks[trackID] = track;
        } else if (isType(type, "mvex")) {
            return forEachChild(payload, payloadSize, [&](const uint8_t* t, const uint8_t* p, size_t s) {
                if (isType(t, "trex")) {
                    Cursor c(p, s);
                    uint32_t versionFlags = 0, trackID = 0, descriptionIndex = 0, duration = 0, sampleSize = 0,
                             flags = 0;
                    // The fields are read in their stored order; the description index and sample
                    // size are read just to get past them.
                    if (!c.u32(versionFlags) || !c.u32(trackID) || !c.u32(descriptionIndex) || !c.u32(duration) ||
                        !c.u32(sampleSize) || !c.u32(flags)) {
                        return false;
                    }
                    tracks[trackID].defaultSampleDuration = duration;
                    tracks[trackID].defaultSampleFlags = flags;
                }
                return true;
            });
        }
        return true;
    });
    if (!ok) {
        fail("a malformed moov box");
        return false;
    }
    // The ID is tested first so that the lookup with [] never inserts an entry for track 0. A zero
    // time scale is refused because no time could be converted with it.
    if (videoTrackID == 0 || tracks[videoTrackID].timescale == 0) {
        fail("a moov box without a video track");
        return false;
    }
    tracks_ = std::move(tracks);
    videoTrackID_ = videoTrackID;
    return true;
}

bool FragmentedMP4Splitter::parseMoof(const uint8_t* box, size_t size)
{
    fragment_ = {};
    fragment_.seen = true;
    bool haveSequence = false;
    const bool ok = forEachChild(box, size, [&](const uint8_t* type, const uint8_t* payload, size_t payloadSize) {
        if (isType(type, "mfhd")) {
            Cursor c(payload, payloadSize);
            // Skips version and flags. The result is kept outside the walk because a moof with no
            // mfhd at all must fail too.
            haveSequence = c.skip(4) && c.u32(fragment_.sequenceNumber);
            return haveSequence;
        }
        if (isType(type, "traf")) {
            return parseTraf(payload, payloadSize);
        }
        return true;
    });
    if (!ok || !haveSequence) {
        fail("a malformed moof box");
        return false;
    }
    return true;
}

bool FragmentedMP4Splitter::parseTraf(const uint8_t* box, size_t size)
{
    uint32_t trackID = 0;
    uint32_t defaultDuration = 0;
    uint32_t defaultFlags = 0;
    bool haveHeader = false;
    bool haveDecodeTime = false;
    uint64_t decodeTime = 0;
    uint64_t totalDuration = 0;
    bool keyFrame = false;
    std::optional<bool> firstSampleKeyFrame;
    // Points at the entry inside tracks_; nothing is inserted or erased while fragments are
    // parsed, so it stays valid to the end of the method.
    Track* track = nullptr;

    const bool ok = forEachChild(box, size, [&](const uint8_t* type, const uint8_t* payload, size_t payloadSize) {
        Cursor c(payload, payloadSize);
        if (isType(type, "tfhd")) {
            uint32_t versionFlags = 0;
            if (!c.u32(versionFlags) || !c.u32(trackID)) {
                return false;
            }
            // A track the moov did not announce makes the whole moof malformed, as it has neither
            // defaults nor a time scale.
            const auto found = tracks_.find(trackID);
            if (found == tracks_.end()) {
                return false;
            }
            track = &found->second;
            defaultDuration = track->defaultSampleDuration;
            defaultFlags = track->defaultSampleFlags;
            const uint32_t flags = versionFlags & 0xFFFFFF;
            uint64_t ignored64 = 0;
            uint32_t ignored32 = 0;
            // Optional fields follow each other in the order of their flag bits, so an unused one
            // must still be read to keep the position right. Flags of 0x2A, for example, mean a
            // description index, then the default duration, then the default flags.
            if ((flags & 0x01) && !c.u64(ignored64)) {
                return false;
            }
            if ((flags & 0x02) && !c.u32(ignored32)) {
                return false;
            }
            if ((flags & 0x08) && !c.u32(defaultDuration)) {
                return false;
            }
            if ((flags & 0x10) && !c.u32(ignored32)) {
                return false;
            }
            if ((flags & 0x20) && !c.u32(defaultFlags)) {
                return false;
            }
            haveHeader = true;
            return true;
        }
        if (isType(type, "tfdt")) {
            uint32_t versionFlags = 0;
            if (!c.u32(versionFlags)) {
                return false;
            }
            // Version 1 holds a 64-bit time, other versions are read as 32 bits.
            if ((versionFlags >> 24) == 1) {
                if (!c.u64(decodeTime)) {
                    return false;
                }
            } else {
                uint32_t time = 0;
                if (!c.u32(time)) {
                    return false;
                }
                decodeTime = time;
            }
            haveDecodeTime = true;
            return true;
        }
        if (isType(type, "trun")) {
            // The tfhd must come first, because the sample loop uses its defaults. The tfdt may
            // stand anywhere in the traf, as its time is applied only after the walk.
            if (!haveHeader) {
                return false;
            }
            uint32_t versionFlags = 0, count = 0, ignored = 0, firstFlags = 0;
            if (!c.u32(versionFlags) || !c.u32(count)) {
                return false;
            }
            const uint32_t flags = versionFlags & 0xFFFFFF;
            if ((flags & 0x001) && !c.u32(ignored)) {
                return false;
            }
            const bool hasFirstFlags = (flags & 0x004) != 0;
            if (hasFirstFlags && !c.u32(firstFlags)) {
                return false;
            }
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t duration = defaultDuration;
                // Three levels decide a sample's flags: its own entry if 0x400 is set, else the
                // first-sample flags for sample 0 of this trun, else the track's default.
                uint32_t sampleFlags = (i == 0 && hasFirstFlags) ? firstFlags : defaultFlags;
                if ((flags & 0x100) && !c.u32(duration)) {
                    return false;
                }
                if ((flags & 0x200) && !c.u32(ignored)) {
                    return false;
                }
                if ((flags & 0x400) && !c.u32(sampleFlags)) {
                    return false;
                }
                if ((flags & 0x800) && !c.u32(ignored)) {
                    return false;
                }
                // Adds up over all trun boxes of the traf: three samples of 3000 units make 9000.
                totalDuration += duration;
                const bool sync = !(sampleFlags & kSampleIsNonSync);
                keyFrame = keyFrame || sync;
                // The optional is empty until the first sample, so a second trun cannot overwrite
                // the answer.
                if (!firstSampleKeyFrame) {
                    firstSampleKeyFrame = sync;
                }
            }
            return true;
        }
        return true;
    });
    if (!ok || !haveHeader || !track) {
        return false;
    }
    // Without tfdt the track goes on where its previous fragment ended.
    const uint64_t start = haveDecodeTime ? decodeTime : track->decodeEnd;
    // Kept for every track, not just video, so that a later traf without tfdt can continue from
    // it. A start of 180000 and a total of 9000 give 189000.
    track->decodeEnd = start + totalDuration;
    if (trackID == videoTrackID_) {
        fragment_.hasVideo = true;
        fragment_.videoStart = start;
        fragment_.videoEnd = track->decodeEnd;
        fragment_.videoKeyFrame = keyFrame;
        // A traf that lists no samples does not start with a key frame.
        fragment_.videoStartsWithKeyFrame = firstSampleKeyFrame.value_or(false);
    }
    return true;
}
