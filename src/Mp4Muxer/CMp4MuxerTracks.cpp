// Track set-up, metadata, and video parameter sets taken from the stream.

#include <spdlog/spdlog.h>

#include <cstring>

#include "Mp4Muxer/CMp4Muxer.h"
#include "hevc/CHvccConfig.h"
#include "moov/CMp4MoovAtom.h"

namespace {

// The upper bound of 32767 matters because GetVideoCodecData narrows the lengths to int16_t: a set
// of 40000 bytes would become -25536 there. The minimum also turns away zero and negative lengths.
bool CheckSet(const char* name, const uint8_t* data, int32_t length, int32_t minLength)
{
    if (data != nullptr && length >= minLength && length <= 32767)
        return true;
    SPDLOG_ERROR("invalid {} in video codec data, length {}", name, length);
    return false;
}

// The sets must be usable by the codec configuration box when the movie box
// is written: checked here, so that a recording never reaches its close with
// a movie box that cannot be written.
bool CheckParameterSets(uint32_t codec, const uint8_t* vps, int32_t vpsLength, const uint8_t* sps,
                        int32_t spsLength, const uint8_t* pps, int32_t ppsLength)
{
    // An H.264 sps needs four bytes: the NAL header, then the profile, compatibility and level
    // bytes that the avcC record repeats. Beyond the lengths nothing is parsed, and the vps
    // arguments are ignored, so they may be null.
    if (codec == MP4_VIDEO_H264)
        return CheckSet("sps", sps, spsLength, 4) && CheckSet("pps", pps, ppsLength, 1);

    if (!CheckSet("vps", vps, vpsLength, 1) || !CheckSet("sps", sps, spsLength, 1) ||
        !CheckSet("pps", pps, ppsLength, 1))
        return false;
    CHvccConfig config;
    const struct {
        const char* name;
        const uint8_t* data;
        int32_t length;
    } sets[] = {{"vps", vps, vpsLength}, {"sps", sps, spsLength}, {"pps", pps, ppsLength}};
    // A trial run: the sets go into a local configuration that is thrown away, and only whether
    // each one is accepted counts.
    for (const auto& set : sets) {
        if (!config.AddNalUnit(set.data, set.length)) {
            SPDLOG_ERROR("{} of the video codec data does not parse", set.name);
            return false;
        }
    }
    return true;
}

}  // namespace

// Last step for sets from the caller and for sets found in the stream. The journal is written only
// after the movie box has taken the track, so a false return can also mean that the track exists
// and just its journal entry failed.
bool CMp4Muxer::SetupVideoTrack(const _VIDEO_TRACK_INFO* info)
{
    if (!MoovCall([&] { return m_moov->SetVideoTrack(info); }))
        return false;
    if (m_infoFile.IsOpen() && !m_infoFile.WriteVideoInfo(*info))
        return false;
    return true;
}

bool CMp4Muxer::SetVideoTrack(const _VIDEO_TRACK_INFO* info)
{
    if (!IsOpen()) {
        SPDLOG_ERROR("file not open!");
        return false;
    }
    if (!info) {
        SPDLOG_ERROR("video track info is null");
        return false;
    }
    // The old parser goes before the codec is looked at, so a refused codec leaves a null pointer,
    // on which WriteVideoFrame refuses frames. A null info has returned earlier and keeps the
    // previous parser.
    delete m_nalParser;
    m_nalParser = nullptr;
    if (info->codec == MP4_VIDEO_H264) {
        m_nalParser = new CH264Nal();
    } else if (info->codec == MP4_VIDEO_HEVC) {
        m_nalParser = new CHevcNal();
    } else {
        SPDLOG_ERROR("invalid codec type {}", info->codec);
        return false;
    }

    // This also nulls the set pointers in codecData, which may point into the stream vectors
    // cleared below. The caller's own pointers are not copied: they are used only during this
    // call.
    memset(&m_videoInfo, 0, sizeof m_videoInfo);
    m_hasCodecData = true;
    m_videoInfo.timescale = info->timescale;
    m_videoInfo.sampleDuration = info->sampleDuration;
    m_videoInfo.codec = info->codec;
    m_videoInfo.width = info->width;
    m_videoInfo.height = info->height;
    m_streamVps.clear();
    m_streamSps.clear();
    m_streamPps.clear();

    const _VIDEO_CODEC_DATA& cd = info->codecData;
    // One missing set is enough to search the stream for all of them. HEVC with sps and pps but no
    // vps is incomplete, and the two sets given are not kept.
    const bool complete =
        cd.spsLength != 0 && cd.ppsLength != 0 && (info->codec != MP4_VIDEO_HEVC || cd.vpsLength != 0);
    if (!complete) {
        // Success here does not mean the movie box has a video track yet. WriteVideoFrame passes
        // its frames to GetVideoCodecData while this flag is false, and drops each frame that does
        // not complete the sets.
        m_hasCodecData = false;
        SPDLOG_INFO("no codec data in video track info, try to find it in stream");
        return true;
    }
    if (!CheckParameterSets(info->codec, cd.vps, cd.vpsLength, cd.sps, cd.spsLength, cd.pps,
                            cd.ppsLength)) {
        // Like an invalid codec: no video until a valid set-up.
        delete m_nalParser;
        m_nalParser = nullptr;
        return false;
    }
    return SetupVideoTrack(info);
}

// The sets may arrive spread over several frames, since the vectors are members; a repeated set
// replaces the earlier copy until all are present. WriteVideoFrame calls this with m_lock held,
// and drops the frame on false.
bool CMp4Muxer::GetVideoCodecData(const CVideoFrameParser& parser)
{
    const bool hevc = m_videoInfo.codec == MP4_VIDEO_HEVC;
    for (const _VIDEO_SLICE& slice : parser) {
        if (slice.size <= 0)
            continue;
        const uint8_t first = slice.data[0];
        // H.264 keeps the type in the low five bits, HEVC in the six bits above the lowest one.
        // For an sps, 0x67 & 0x1F gives 7, and (0x42 >> 1) & 0x3F gives 33.
        const uint8_t type = hevc ? uint8_t((first >> 1) & 0x3F) : uint8_t(first & 0x1F);
        std::vector<uint8_t>* copy = nullptr;
        if (type == (hevc ? 33 : 7))
            copy = &m_streamSps;
        else if (type == (hevc ? 34 : 8))
            copy = &m_streamPps;
        else if (hevc && type == 32)
            copy = &m_streamVps;
        else
            continue;
        // Copied at once: the frame buffer is gone after this call.
        copy->assign(slice.data, slice.data + slice.size);

        const bool complete =
            !m_streamSps.empty() && !m_streamPps.empty() && (!hevc || !m_streamVps.empty());
        if (!complete)
            continue;

        // For H.264 the vps vector is empty and its data pointer may be null, which is harmless as
        // that branch never looks at it.
        if (!CheckParameterSets(m_videoInfo.codec, m_streamVps.data(), int32_t(m_streamVps.size()),
                                m_streamSps.data(), int32_t(m_streamSps.size()),
                                m_streamPps.data(), int32_t(m_streamPps.size()))) {
            // The track was not set up: keep searching with sets of later frames.
            m_streamVps.clear();
            m_streamSps.clear();
            m_streamPps.clear();
            return false;
        }
        // These pointers borrow the member vectors' storage, so the vectors must not change while
        // codecData is in use. The int16_t casts lose nothing because CheckSet has limited the
        // lengths.
        _VIDEO_CODEC_DATA& cd = m_videoInfo.codecData;
        cd.sps = m_streamSps.data();
        cd.spsLength = int16_t(m_streamSps.size());
        cd.pps = m_streamPps.data();
        cd.ppsLength = int16_t(m_streamPps.size());
        if (hevc) {
            cd.vps = m_streamVps.data();
            cd.vpsLength = int16_t(m_streamVps.size());
        }
        m_hasCodecData = true;
        SPDLOG_INFO("found video codec data in stream, set video track info");
        return SetupVideoTrack(&m_videoInfo);
    }
    return false;
}

// For ADTS this only stores the info; WriteAudioFrame sets up the track from the first frame's
// header. Other codecs are set up at once, and only AAC has its values checked here.
bool CMp4Muxer::SetAudioTrack(const _AUDIO_TRACK_INFO* info)
{
    if (!IsOpen()) {
        SPDLOG_ERROR("file not open!");
        return false;
    }
    if (!info) {
        SPDLOG_ERROR("audio track info is null");
        return false;
    }
    m_audioReady = true;
    if (info->codec == MP4_AUDIO_AAC) {
        // The AudioSpecificConfig holds 1..15 channels and object types 1..31.
        if (info->channels == 0 || info->channels > 15 || info->sampleRate == 0) {
            SPDLOG_ERROR("invalid audio channel({}) or sample rate({})", info->channels,
                         info->sampleRate);
            return false;
        }
        if (info->objectType < 1 || info->objectType > 31) {
            SPDLOG_ERROR("invalid audio object type({})", info->objectType);
            return false;
        }
    } else if (info->codec == MP4_AUDIO_ADTS) {
        SPDLOG_INFO("audio codec is adts, wait audio stream to get meta data");
        m_audioReady = false;
    }
    // Kept before the early return because WriteAudioFrame overwrites just the rate, object type
    // and channels from the ADTS header; the other fields stay as given here.
    m_audioInfo = *info;
    if (!m_audioReady)
        return true;
    if (!MoovCall([&] { return m_moov->SetAudioTrack(info); }))
        return false;
    if (m_infoFile.IsOpen() && !m_infoFile.WriteAudioInfo(*info))
        return false;
    return true;
}

bool CMp4Muxer::SetSubtitleTrack(const _SUBTITLE_TRACK_INFO* info)
{
    if (!IsOpen()) {
        SPDLOG_ERROR("file not open!");
        return false;
    }
    if (!info) {
        SPDLOG_ERROR("subtitle track info is null");
        return false;
    }
    // WriteSubtitleFrame reads the codec from this copy to choose between CEA-608 and CEA-708
    // storage.
    m_subtitleInfo = *info;
    if (!MoovCall([&] { return m_moov->SetSubtitleTrack(info); }))
        return false;
    if (m_infoFile.IsOpen() && !m_infoFile.WriteSubtitleInfo(*info))
        return false;
    return true;
}

// No copy of the info is kept: WriteTimeCode asks the movie box whether the track exists.
bool CMp4Muxer::SetTimeCodeTrack(const _TIMECODE_TRACK_INFO* info)
{
    if (!IsOpen()) {
        SPDLOG_ERROR("file not open!");
        return false;
    }
    if (!info) {
        SPDLOG_ERROR("time code track info is null");
        return false;
    }
    if (!MoovCall([&] { return m_moov->SetTimeCodeTrack(info); }))
        return false;
    if (m_infoFile.IsOpen() && !m_infoFile.WriteTimeCodeInfo(*info))
        return false;
    return true;
}

bool CMp4Muxer::SetMetadata(const char* key, const void* value, uint32_t length, int32_t dataType,
                            const char* keyNamespace)
{
    if (!IsOpen()) {
        SPDLOG_ERROR("file not open!");
        return false;
    }
    // A refused item is not journaled (a refused keyed item leaves its key
    // listed in the movie box; a repaired file does without it).
    if (!MoovCall([&] { return m_moov->GetMeta().SetMetaData(key, value, length, dataType, keyNamespace); }))
        return false;
    // Without an open journal, acceptance by the movie box is enough. With one, a failed journal
    // write returns false although the movie box already holds the item.
    return !m_infoFile.IsOpen() || m_infoFile.WriteMetadata(key, value, length, dataType, keyNamespace);
}
