#pragma once

#include "engine/CMAFFragmentRecord.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Cuts the byte stream of an MP4 muxer in fragmented mode into records: the initialisation
// segment (everything up to the end of the moov box) and then one record per moof + mdat
// pair (with any boxes written between two fragments, such as styp or sidx, going out with
// the fragment that follows them). The bytes may arrive in pieces of any size; a fragment
// is published only when its mdat is complete, however many writes it took.
//
// The record's times and counts are read from the boxes themselves: the sequence number
// from mfhd, the video track's decode time from tfdt and its sample durations and sync
// flags from trun, with the defaults of tfhd and of the moov's trex boxes.
class FragmentedMP4Splitter {
public:
    // Buffered bytes above this end the splitting: no muxer writes a fragment that large.
    static constexpr size_t kMaximumBufferedBytes = 256u * 1024u * 1024u;

    // Takes the next bytes of the stream; answers the records they complete, in order.
    // After a structural fault (failed()) it takes nothing more and answers nothing.
    std::vector<CMAFFragmentRecord> append(const uint8_t* data, size_t size);

    bool failed() const { return !failure_.empty(); }
    // What was wrong with the stream, or empty.
    const std::string& failure() const { return failure_; }
    // Bytes held for a record that is not complete yet.
    size_t bufferedBytes() const { return buffer_.size(); }
    // The video track's time scale (units per second) once the moov was read, else 0.
    uint32_t videoTimescale() const;

private:
    struct Track {
        uint32_t timescale = 0;
        bool video = false;
        uint32_t defaultSampleDuration = 0; // from trex
        uint32_t defaultSampleFlags = 0;    // from trex
        uint64_t decodeEnd = 0;             // where the samples written so far end, track units
    };
    struct FragmentFacts {
        bool seen = false;
        uint32_t sequenceNumber = 0;
        bool hasVideo = false;
        uint64_t videoStart = 0;
        uint64_t videoEnd = 0;
        bool videoKeyFrame = false;
        bool videoStartsWithKeyFrame = false;
    };

    bool parseMoov(const uint8_t* box, size_t size);
    bool parseMoof(const uint8_t* box, size_t size);
    bool parseTraf(const uint8_t* box, size_t size);
    CMAFFragmentRecord takeRecord(size_t end, int64_t startCTS, int64_t duration, int64_t sequenceNumber,
                                  int64_t flags);
    int64_t toMicroseconds(uint64_t value) const;
    void fail(std::string why);

    std::vector<uint8_t> buffer_;
    size_t scanned_ = 0; // start of the next top-level box in buffer_
    bool initialisationDone_ = false;
    std::map<uint32_t, Track> tracks_; // by track_ID
    uint32_t videoTrackID_ = 0;
    FragmentFacts fragment_;
    int64_t lastVideoEnd_ = 0; // microseconds
    std::string failure_;
};
