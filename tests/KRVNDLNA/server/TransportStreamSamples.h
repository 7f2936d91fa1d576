#pragma once

// Test-side handling of real MPEG transport streams, written independently of the code
// under test: finding the AAC stream, describing its PES headers and ADTS frames, and
// turning an ffmpeg-made stream into one whose audio PES headers carry PTS and DTS.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavtest {

// What the audio of a transport stream looks like.
struct AudioSummary {
    int pesHeaders = 0;        // audio PES headers seen
    int ptsOnlyHeaders = 0;    // PTS_DTS_flags '10'
    int ptsDtsHeaders = 0;     // PTS_DTS_flags '11'
    int stuffedDtsHeaders = 0; // PTS only, header length 10, five 0xFF bytes after the PTS
    int adtsFrames = 0;        // ADTS frames found by syncword and length
    int adtsWithIdSet = 0;     // of those, with the ID bit (MPEG-2) set
    bool adtsInSync = true;    // every frame length led to the next syncword
};

// Reads a 188-byte-packet stream (PAT, PMT, then the stream of type 0x0F).
AudioSummary summarizeAudio(const std::vector<uint8_t>& ts);

// The PID of the ADTS stream (PMT stream type 0x0F), if any.
std::optional<unsigned int> adtsPid(const std::vector<uint8_t>& ts);

// Rewrites each audio PES header that carries only a PTS to carry PTS and DTS (DTS equal
// to the PTS), moving the PES's payload over its own packets by taking the room out of
// their adaptation-field stuffing. PES packets without room stay as they were. Answers
// the new stream; `converted` counts the rewritten headers.
std::vector<uint8_t> addDtsToAudio(const std::vector<uint8_t>& ts, int* converted);

// Sets the ADTS ID bit of every audio frame to 0 (MPEG-4), as many encoders write it.
void clearAdtsIdBits(std::vector<uint8_t>& ts);

// 192-byte units (four zero bytes each) back to 188-byte packets; empty when a unit
// does not have the zero prefix or the length is not a whole number of units.
std::vector<uint8_t> stripUnitPrefixes(const std::vector<uint8_t>& units);

std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Runs a shell command line, answering its exit status and its standard output and
// standard error together.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult runCommand(const std::string& commandLine);

} // namespace tavtest
