#pragma once

#include "tests/support/ChildProcess.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// What FFmpeg's tools see in a raw H.264 (Annex B) file: ffprobe for the stream and its
// pictures, the trace_headers bitstream filter for the NAL units of each access unit.
class H264StreamInspection {
public:
    struct AccessUnit {
        int delimiters = 0;
        int sequenceParameterSets = 0;
        int pictureParameterSets = 0;
        int idrSlices = 0;
        bool keyFrame = false; // as FFmpeg's parser marks it
    };

    explicit H264StreamInspection(const std::filesystem::path& file)
    {
        streamInfo = run("ffprobe -v error -f h264 -select_streams v:0 -show_entries "
                         "stream=codec_name,profile,has_b_frames -of default=nw=1 '" +
                         file.string() + "'");
        std::istringstream pictures(run("ffprobe -v error -f h264 -show_entries frame=key_frame,pict_type "
                                        "-of csv=p=0 '" + file.string() + "'"));
        for (std::string line; std::getline(pictures, line);) {
            for (char c : line) {
                if (c == 'I' || c == 'P' || c == 'B') {
                    pictureTypes += c;
                } else if (c == '0' || c == '1') {
                    keyFrames += c;
                }
            }
        }
        // Filler data units are taken out first: traced, each of their bytes is a line.
        std::istringstream trace(run("ffmpeg -hide_banner -nostats -f h264 -i '" + file.string() +
                                     "' -c:v copy -bsf:v filter_units=remove_types=12,trace_headers -f null - 2>&1"));
        for (std::string line; std::getline(trace, line);) {
            if (line.find("[trace_headers") == std::string::npos) {
                continue;
            }
            if (line.find("] Packet: ") != std::string::npos) {
                accessUnits.emplace_back();
                accessUnits.back().keyFrame = line.find("key frame") != std::string::npos;
            } else if (accessUnits.empty()) {
                continue; // the stream's extradata
            } else if (endsWith(line, "Access Unit Delimiter")) {
                ++accessUnits.back().delimiters;
            } else if (endsWith(line, "Sequence Parameter Set")) {
                ++accessUnits.back().sequenceParameterSets;
            } else if (endsWith(line, "Picture Parameter Set")) {
                ++accessUnits.back().pictureParameterSets;
            } else if (line.find("nal_unit_type") != std::string::npos && endsWith(line, "= 5")) {
                ++accessUnits.back().idrSlices;
            } else if (line.find("constraint_set1_flag") != std::string::npos && endsWith(line, "= 1")) {
                ++constraintSet1Flags;
            }
        }
    }

    // Indexes of the access units holding an IDR picture.
    std::vector<size_t> idrAccessUnits() const
    {
        std::vector<size_t> indexes;
        for (size_t i = 0; i < accessUnits.size(); ++i) {
            if (accessUnits[i].idrSlices > 0) {
                indexes.push_back(i);
            }
        }
        return indexes;
    }

    std::string streamInfo;   // "codec_name=h264\nprofile=Main\nhas_b_frames=0\n"
    std::string pictureTypes; // one letter per decoded picture: I, P, B
    std::string keyFrames;    // per decoded picture: '1' key frame, '0' not
    std::vector<AccessUnit> accessUnits;
    size_t constraintSet1Flags = 0; // SPS in the access units that declare Main conformance

private:
    static std::string run(const std::string& command) { return runChild({"/bin/sh", "-c", command}).output; }
    static bool endsWith(const std::string& line, const std::string& tail)
    {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    }
};
