/*
 * Gives video and audio codecs one shared numbering, so a single integer names a codec of either
 * kind: video takes 1 to 12, audio carries on from 13 to 25, and 0 stands apart for anything
 * without an entry of its own.
 */
#pragma once

#include <cstdint>

// Codec numbers of a local file's streams, as the device manager's codec check takes them.
enum MediaCodecNumber : int32_t {
    MediaCodecNumberOther = 0,
    // video
    MediaCodecNumberH263 = 1,
    MediaCodecNumberH264 = 2,
    MediaCodecNumberHEVC = 3,
    MediaCodecNumberMPEG1 = 4,
    MediaCodecNumberMPEG2 = 5,
    MediaCodecNumberMPEG4Part2 = 6,
    MediaCodecNumberVP6 = 7,
    MediaCodecNumberVP8 = 8,
    MediaCodecNumberVP9 = 9,
    MediaCodecNumberVC1 = 10,
    MediaCodecNumberMSMPEG4v3 = 11,
    MediaCodecNumberRealVideo4 = 12,
    // audio
    MediaCodecNumberAAC = 13,
    MediaCodecNumberMP3 = 14,
    MediaCodecNumberAC3 = 15,
    MediaCodecNumberMP2 = 16,
    MediaCodecNumberPCM = 17,
    MediaCodecNumberVorbis = 18,
    MediaCodecNumberWMAv1 = 19,
    MediaCodecNumberWMAv2 = 20,
    MediaCodecNumberDTS = 21,
    MediaCodecNumberFLAC = 22,
    MediaCodecNumberSpeex = 23,
    MediaCodecNumberCook = 24,
    MediaCodecNumberAMR = 25,
};
