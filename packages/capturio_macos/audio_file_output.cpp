#include "audio_file_output.h"

#include "packages/capturio_macos/ffmpeg_support.h"
#include "platform/audio/pcm.h"

#include <FLAC/stream_encoder.h>
#include <opus/opus.h>

#include <QFile>
#include <QtEndian>

#include <array>
#include <limits>
#include <vector>

namespace qv::capturio_macos {

using platform::PcmFormat;

class AudioFileOutput::Writer {
public:
    virtual ~Writer() = default;
    // Interleaved samples of whole frames; AudioFileError when they cannot be written.
    virtual void write(const qint16 *samples, qsizetype frames) = 0;
    virtual void finish() = 0;
};

namespace {

[[noreturn]] void fail(const QString &what)
{
    throw AudioFileError(what.toStdString());
}

void check(int status, const char *what)
{
    if (status < 0) {
        fail(QStringLiteral("%1: %2").arg(QLatin1String(what), avErrorText(status)));
    }
}

// Linear PCM in a WAVE file whose sizes are filled in at the end.
class WaveWriter final : public AudioFileOutput::Writer {
public:
    WaveWriter(const QString &path, PcmFormat format) : _file(path), _format(format)
    {
        if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            fail(QStringLiteral("%1 cannot be written: %2").arg(path, _file.errorString()));
        }
        put(platform::wavFileBytes({}, format));
    }

    void write(const qint16 *samples, qsizetype frames) override
    {
        const qint64 bytes = qint64(frames) * _format.bytesPerFrame();
        // The sizes in the header are 32-bit.
        if (_dataBytes + bytes > qint64(std::numeric_limits<quint32>::max()) - 36) {
            fail(QStringLiteral("The recording has reached the largest size a WAVE file holds."));
        }
        QByteArray out(qsizetype(bytes), '\0');
        for (qsizetype i = 0; i < frames * _format.channelCount; ++i) {
            qToLittleEndian<qint16>(samples[i], out.data() + 2 * i);
        }
        put(out);
        _dataBytes += bytes;
    }

    void finish() override
    {
        char size[4];
        qToLittleEndian<quint32>(quint32(36 + _dataBytes), size);
        if (!_file.seek(4) || _file.write(size, 4) != 4) {
            fail(_file.errorString());
        }
        qToLittleEndian<quint32>(quint32(_dataBytes), size);
        if (!_file.seek(40) || _file.write(size, 4) != 4 || !_file.flush()) {
            fail(_file.errorString());
        }
        _file.close();
    }

private:
    void put(const QByteArray &bytes)
    {
        if (_file.write(bytes) != bytes.size()) {
            fail(QStringLiteral("%1 cannot be written: %2").arg(_file.fileName(), _file.errorString()));
        }
    }

    QFile _file;
    const PcmFormat _format;
    qint64 _dataBytes = 0;
};

// One audio stream into a file through libavformat.
class Muxer {
public:
    struct FormatFree {
        void operator()(AVFormatContext *context) const
        {
            if (context->pb) {
                avio_closep(&context->pb);
            }
            avformat_free_context(context);
        }
    };

    Muxer(const char *formatName, const QString &path) : _path(path.toUtf8())
    {
        quietFfmpeg();
        AVFormatContext *context = nullptr;
        check(avformat_alloc_output_context2(&context, nullptr, formatName, _path.constData()), "No file writer");
        _context.reset(context);
        _stream = avformat_new_stream(context, nullptr);
        if (!_stream) {
            fail(QStringLiteral("No room for the audio stream."));
        }
    }

    AVFormatContext *context() const { return _context.get(); }
    AVStream *stream() const { return _stream; }

    void begin(AVDictionary **options = nullptr)
    {
        const int opened = avio_open(&_context->pb, _path.constData(), AVIO_FLAG_WRITE);
        if (opened < 0) {
            fail(QStringLiteral("%1 cannot be written: %2").arg(QString::fromUtf8(_path), avErrorText(opened)));
        }
        check(avformat_write_header(_context.get(), options), "The file's header cannot be written");
    }

    void write(AVPacket *packet)
    {
        packet->stream_index = _stream->index;
        check(av_write_frame(_context.get(), packet), "The audio cannot be written");
    }

    void end()
    {
        check(av_write_trailer(_context.get()), "The end of the file cannot be written");
        check(avio_closep(&_context->pb), "The file cannot be closed");
    }

private:
    QByteArray _path;
    std::unique_ptr<AVFormatContext, FormatFree> _context;
    AVStream *_stream = nullptr;
};

// AAC-LC (libavcodec) in an MPEG-4 audio file with the M4A brand.
class AacM4aWriter final : public AudioFileOutput::Writer {
public:
    AacM4aWriter(const QString &path, PcmFormat format, int bitRate) : _muxer("ipod", path), _format(format)
    {
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) {
            fail(QStringLiteral("There is no AAC encoder."));
        }
        _codec.reset(avcodec_alloc_context3(codec));
        _codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        _codec->sample_rate = format.sampleRate;
        av_channel_layout_default(&_codec->ch_layout, format.channelCount);
        _codec->bit_rate = bitRate > 0 ? bitRate : 0;
        _codec->profile = FF_PROFILE_AAC_LOW;
        _codec->time_base = AVRational{1, format.sampleRate};
        // The file carries the decoder's set-up once, in its header.
        _codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(_codec.get(), codec, nullptr), "The AAC encoder cannot be opened");
        check(avcodec_parameters_from_context(_muxer.stream()->codecpar, _codec.get()), "The AAC stream cannot be described");
        _muxer.stream()->time_base = _codec->time_base;
        _frame.reset(av_frame_alloc());
        _packet.reset(av_packet_alloc());
        _frame->nb_samples = _codec->frame_size;
        _frame->format = AV_SAMPLE_FMT_FLTP;
        _frame->sample_rate = format.sampleRate;
        av_channel_layout_copy(&_frame->ch_layout, &_codec->ch_layout);
        check(av_frame_get_buffer(_frame.get(), 0), "No memory for the audio");
        _muxer.begin();
    }

    void write(const qint16 *samples, qsizetype frames) override
    {
        _pending.insert(_pending.end(), samples, samples + frames * _format.channelCount);
        const size_t chunk = size_t(_codec->frame_size) * _format.channelCount;
        size_t done = 0;
        while (_pending.size() - done >= chunk) {
            encode(_pending.data() + done, _codec->frame_size);
            done += chunk;
        }
        _pending.erase(_pending.begin(), _pending.begin() + qsizetype(done));
    }

    void finish() override
    {
        if (!_pending.empty()) {
            encode(_pending.data(), int(_pending.size() / size_t(_format.channelCount)));
            _pending.clear();
        }
        check(avcodec_send_frame(_codec.get(), nullptr), "The AAC encoder cannot finish");
        drain();
        _muxer.end();
    }

private:
    void encode(const qint16 *samples, int frames)
    {
        check(av_frame_make_writable(_frame.get()), "No memory for the audio");
        _frame->nb_samples = frames;
        for (int channel = 0; channel < _format.channelCount; ++channel) {
            auto *plane = reinterpret_cast<float *>(_frame->data[channel]);
            for (int frame = 0; frame < frames; ++frame) {
                plane[frame] = float(samples[frame * _format.channelCount + channel]) / 32768.0f;
            }
        }
        _frame->pts = _nextPts;
        _nextPts += frames;
        check(avcodec_send_frame(_codec.get(), _frame.get()), "The audio cannot be encoded");
        drain();
    }

    void drain()
    {
        int status = 0;
        while ((status = avcodec_receive_packet(_codec.get(), _packet.get())) == 0) {
            av_packet_rescale_ts(_packet.get(), _codec->time_base, _muxer.stream()->time_base);
            _muxer.write(_packet.get());
        }
        if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
            check(status, "The audio cannot be encoded");
        }
    }

    Muxer _muxer;
    const PcmFormat _format;
    CodecContextPtr _codec;
    FramePtr _frame;
    PacketPtr _packet;
    std::vector<qint16> _pending;
    qint64 _nextPts = 0;
};

// FLAC (libFLAC) in an MPEG-4 audio file: each FLAC frame one packet, the stream's
// description (its STREAMINFO) in the header, completed at the end.
class FlacM4aWriter final : public AudioFileOutput::Writer {
public:
    static constexpr int streamInfoSize = 34;

    FlacM4aWriter(const QString &path, PcmFormat format) : _muxer("mp4", path), _format(format)
    {
        _owned.reset(FLAC__stream_encoder_new());
        _encoder = _owned.get();
        if (!_encoder) {
            fail(QStringLiteral("There is no FLAC encoder."));
        }
        FLAC__stream_encoder_set_channels(_encoder, unsigned(format.channelCount));
        FLAC__stream_encoder_set_bits_per_sample(_encoder, 16);
        FLAC__stream_encoder_set_sample_rate(_encoder, unsigned(format.sampleRate));
        FLAC__stream_encoder_set_compression_level(_encoder, 5);
        const auto status = FLAC__stream_encoder_init_stream(_encoder, &FlacM4aWriter::onWrite, nullptr, nullptr,
                                                             &FlacM4aWriter::onMetadata, this);
        if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK || _streamInfo.size() != streamInfoSize) {
            fail(QStringLiteral("The FLAC encoder cannot start: %1").arg(QString::fromLatin1(FLAC__StreamEncoderInitStatusString[status])));
        }
        AVCodecParameters *parameters = _muxer.stream()->codecpar;
        parameters->codec_type = AVMEDIA_TYPE_AUDIO;
        parameters->codec_id = AV_CODEC_ID_FLAC;
        parameters->sample_rate = format.sampleRate;
        av_channel_layout_default(&parameters->ch_layout, format.channelCount);
        parameters->bits_per_raw_sample = 16;
        parameters->frame_size = int(FLAC__stream_encoder_get_blocksize(_encoder));
        setStreamInfo();
        _muxer.stream()->time_base = AVRational{1, format.sampleRate};
        // FLAC in MPEG-4 is still marked experimental in this libavformat; the M4A brand
        // is what an audio-only MPEG-4 file carries.
        _muxer.context()->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
        AVDictionary *options = nullptr;
        av_dict_set(&options, "brand", "M4A ", 0);
        try {
            _muxer.begin(&options);
        } catch (...) {
            av_dict_free(&options);
            throw;
        }
        av_dict_free(&options);
        _packet.reset(av_packet_alloc());
    }

    void write(const qint16 *samples, qsizetype frames) override
    {
        std::vector<FLAC__int32> wide(samples, samples + frames * _format.channelCount);
        if (!FLAC__stream_encoder_process_interleaved(_encoder, wide.data(), unsigned(frames))) {
            failWith("The audio cannot be encoded");
        }
        rethrow();
    }

    void finish() override
    {
        if (!FLAC__stream_encoder_finish(_encoder)) {
            failWith("The FLAC encoder cannot finish");
        }
        rethrow();
        // The final description: sizes, sample count and checksum.
        setStreamInfo();
        _muxer.end();
    }

private:
    static FLAC__StreamEncoderWriteStatus onWrite(const FLAC__StreamEncoder *, const FLAC__byte buffer[], size_t bytes,
                                                  uint32_t samples, uint32_t, void *client)
    {
        auto *self = static_cast<FlacM4aWriter *>(client);
        if (samples == 0) {
            self->collectMetadata(buffer, bytes);
            return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
        }
        try {
            self->_packet->data = const_cast<uint8_t *>(buffer);
            self->_packet->size = int(bytes);
            self->_packet->pts = self->_packet->dts = self->_samples;
            self->_packet->duration = samples;
            self->_samples += samples;
            self->_muxer.write(self->_packet.get());
            self->_packet->data = nullptr;
            self->_packet->size = 0;
        } catch (const AudioFileError &e) {
            self->_error = QString::fromUtf8(e.what());
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }

    static void onMetadata(const FLAC__StreamEncoder *, const FLAC__StreamMetadata *metadata, void *client)
    {
        auto *self = static_cast<FlacM4aWriter *>(client);
        if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) {
            return;
        }
        const FLAC__StreamMetadata_StreamInfo &info = metadata->data.stream_info;
        QByteArray bytes(streamInfoSize, '\0');
        auto *out = reinterpret_cast<uint8_t *>(bytes.data());
        qToBigEndian<quint16>(quint16(info.min_blocksize), out);
        qToBigEndian<quint16>(quint16(info.max_blocksize), out + 2);
        out[4] = uint8_t(info.min_framesize >> 16);
        out[5] = uint8_t(info.min_framesize >> 8);
        out[6] = uint8_t(info.min_framesize);
        out[7] = uint8_t(info.max_framesize >> 16);
        out[8] = uint8_t(info.max_framesize >> 8);
        out[9] = uint8_t(info.max_framesize);
        // 20 bits of rate, 3 of channels - 1, 5 of bits per sample - 1, 36 of samples.
        const quint64 packed = (quint64(info.sample_rate) << 44) | (quint64(info.channels - 1) << 41)
            | (quint64(info.bits_per_sample - 1) << 36) | (info.total_samples & ((quint64(1) << 36) - 1));
        qToBigEndian<quint64>(packed, out + 10);
        std::copy(std::begin(info.md5sum), std::end(info.md5sum), out + 18);
        self->_streamInfo = bytes;
    }

    // The stream's header as the encoder writes it at the start: "fLaC", then metadata
    // blocks, the first being STREAMINFO.
    void collectMetadata(const FLAC__byte buffer[], size_t bytes)
    {
        _header.append(reinterpret_cast<const char *>(buffer), qsizetype(bytes));
        if (_streamInfo.isEmpty() && _header.size() >= 8 + streamInfoSize && _header.startsWith("fLaC")) {
            _streamInfo = _header.mid(8, streamInfoSize);
        }
    }

    void setStreamInfo()
    {
        AVCodecParameters *parameters = _muxer.stream()->codecpar;
        av_freep(&parameters->extradata);
        parameters->extradata = static_cast<uint8_t *>(av_mallocz(streamInfoSize + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!parameters->extradata) {
            fail(QStringLiteral("No memory for the stream's description."));
        }
        std::copy(_streamInfo.constBegin(), _streamInfo.constEnd(), parameters->extradata);
        parameters->extradata_size = streamInfoSize;
    }

    [[noreturn]] void failWith(const char *what)
    {
        rethrow();
        fail(QStringLiteral("%1: %2").arg(QLatin1String(what),
                                          QString::fromLatin1(FLAC__stream_encoder_get_resolved_state_string(_encoder))));
    }

    void rethrow()
    {
        if (!_error.isEmpty()) {
            fail(_error);
        }
    }

    Muxer _muxer;
    const PcmFormat _format;
    std::unique_ptr<FLAC__StreamEncoder, decltype(&FLAC__stream_encoder_delete)> _owned{nullptr, &FLAC__stream_encoder_delete};
    FLAC__StreamEncoder *_encoder = nullptr;
    QByteArray _header;
    QByteArray _streamInfo;
    PacketPtr _packet;
    qint64 _samples = 0;
    QString _error;
};

// Opus (libopus) in a Core Audio Format file: 20 ms packets, timed on Opus's 48 kHz
// clock whatever rate the encoder was fed.
class OpusCafWriter final : public AudioFileOutput::Writer {
public:
    OpusCafWriter(const QString &path, PcmFormat format, int bitRate)
        : _muxer("caf", path), _format(format), _frameSize(format.sampleRate / 50)
    {
        int status = OPUS_OK;
        _owned.reset(opus_encoder_create(format.sampleRate, format.channelCount, OPUS_APPLICATION_AUDIO, &status));
        _encoder = _owned.get();
        if (!_encoder || status != OPUS_OK) {
            fail(QStringLiteral("The Opus encoder cannot start: %1").arg(QString::fromLatin1(opus_strerror(status))));
        }
        opus_encoder_ctl(_encoder, OPUS_SET_BITRATE(bitRate > 0 ? bitRate : OPUS_AUTO));
        opus_int32 lookahead = 0;
        opus_encoder_ctl(_encoder, OPUS_GET_LOOKAHEAD(&lookahead));
        _lookahead = lookahead;

        AVCodecParameters *parameters = _muxer.stream()->codecpar;
        parameters->codec_type = AVMEDIA_TYPE_AUDIO;
        parameters->codec_id = AV_CODEC_ID_OPUS;
        parameters->sample_rate = 48000;
        av_channel_layout_default(&parameters->ch_layout, format.channelCount);
        parameters->frame_size = 960;
        parameters->initial_padding = int(qint64(lookahead) * 48000 / format.sampleRate);
        setOpusHead(parameters, quint16(parameters->initial_padding));
        _muxer.stream()->time_base = AVRational{1, 48000};
        _muxer.begin();
        _packet.reset(av_packet_alloc());
    }

    void write(const qint16 *samples, qsizetype frames) override
    {
        _pending.insert(_pending.end(), samples, samples + frames * _format.channelCount);
        const size_t chunk = size_t(_frameSize) * _format.channelCount;
        size_t done = 0;
        while (_pending.size() - done >= chunk) {
            encode(_pending.data() + done);
            done += chunk;
        }
        _pending.erase(_pending.begin(), _pending.begin() + qsizetype(done));
    }

    void finish() override
    {
        // The encoder's look-ahead holds the last samples back: silence pushes them out.
        const size_t chunk = size_t(_frameSize) * _format.channelCount;
        const size_t wanted = _pending.size() + size_t(_lookahead) * _format.channelCount;
        _pending.resize((wanted + chunk - 1) / chunk * chunk, 0);
        for (size_t done = 0; done < _pending.size(); done += chunk) {
            encode(_pending.data() + done);
        }
        _pending.clear();
        _muxer.end();
    }

private:
    static void setOpusHead(AVCodecParameters *parameters, quint16 preSkip)
    {
        QByteArray head("OpusHead");
        head.append(char(1));
        head.append(char(parameters->ch_layout.nb_channels));
        char field[4];
        qToLittleEndian<quint16>(preSkip, field);
        head.append(field, 2);
        qToLittleEndian<quint32>(48000, field);
        head.append(field, 4);
        head.append(QByteArray(3, '\0'));
        parameters->extradata = static_cast<uint8_t *>(av_mallocz(size_t(head.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (parameters->extradata) {
            std::copy(head.constBegin(), head.constEnd(), parameters->extradata);
            parameters->extradata_size = int(head.size());
        }
    }

    void encode(const qint16 *samples)
    {
        std::array<unsigned char, 4000> packet{};
        const opus_int32 bytes = opus_encode(_encoder, samples, _frameSize, packet.data(), opus_int32(packet.size()));
        if (bytes < 0) {
            fail(QStringLiteral("The audio cannot be encoded: %1").arg(QString::fromLatin1(opus_strerror(bytes))));
        }
        _packet->data = packet.data();
        _packet->size = bytes;
        _packet->pts = _packet->dts = _nextPts;
        _packet->duration = 960;
        _nextPts += 960;
        _muxer.write(_packet.get());
        _packet->data = nullptr;
        _packet->size = 0;
    }

    Muxer _muxer;
    const PcmFormat _format;
    const int _frameSize;
    std::unique_ptr<OpusEncoder, decltype(&opus_encoder_destroy)> _owned{nullptr, &opus_encoder_destroy};
    OpusEncoder *_encoder = nullptr;
    int _lookahead = 0;
    PacketPtr _packet;
    std::vector<qint16> _pending;
    qint64 _nextPts = 0;
};

std::unique_ptr<AudioFileOutput::Writer> makeWriter(const OutputSettings &settings, AudioFileType type, const QString &path,
                                                    PcmFormat format)
{
    const quint32 formatId = settings.value(settings_key::formatId).toUInt();
    const int bitRate = settings.value(settings_key::bitRate).toInt();
    if (formatId == format_id::linearPcm && type == AudioFileType::wave) {
        return std::make_unique<WaveWriter>(path, format);
    }
    if (formatId == format_id::aac && type == AudioFileType::appleM4A) {
        return std::make_unique<AacM4aWriter>(path, format, bitRate);
    }
    if (formatId == format_id::flac && type == AudioFileType::appleM4A) {
        return std::make_unique<FlacM4aWriter>(path, format);
    }
    if (formatId == format_id::opus && type == AudioFileType::coreAudioFormat) {
        return std::make_unique<OpusCafWriter>(path, format, bitRate);
    }
    fail(QStringLiteral("This system cannot write the format %1 into that kind of file.").arg(describeSettings(settings)));
}

} // namespace

AudioFileOutput::AudioFileOutput(PcmFormat format, std::unique_ptr<Writer> writer, EndHandler onUnexpectedEnd)
    : m_format(format)
    , m_writer(std::move(writer))
    , m_onUnexpectedEnd(std::move(onUnexpectedEnd))
{
}

AudioFileOutput::~AudioFileOutput() = default;

std::shared_ptr<AudioFileOutput> AudioFileOutput::create(const OutputSettings &settings, AudioFileType type, const QString &path,
                                                         EndHandler onUnexpectedEnd)
{
    const PcmFormat format{int(settings.value(settings_key::sampleRate).toDouble()), settings.value(settings_key::numberOfChannels).toInt()};
    if (!format.isValid()) {
        fail(QStringLiteral("The recording has no rate or no channels."));
    }
    try {
        return std::shared_ptr<AudioFileOutput>(new AudioFileOutput(format, makeWriter(settings, type, path, format), std::move(onUnexpectedEnd)));
    } catch (...) {
        QFile::remove(path);
        throw;
    }
}

void AudioFileOutput::write(const QByteArray &pcm)
{
    EndHandler ended;
    QString reason;
    {
        std::lock_guard lock(m_lock);
        if (!m_writer || m_paused) {
            return;
        }
        const qsizetype frames = pcm.size() / m_format.bytesPerFrame();
        std::vector<qint16> samples(size_t(frames) * size_t(m_format.channelCount));
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
        }
        try {
            m_writer->write(samples.data(), frames);
            return;
        } catch (const AudioFileError &e) {
            reason = QString::fromUtf8(e.what());
        }
        // Keep what was written readable, as far as the file still takes it.
        try {
            m_writer->finish();
        } catch (const AudioFileError &) {
        }
        m_writer.reset();
        ended = std::exchange(m_onUnexpectedEnd, nullptr);
    }
    if (ended) {
        ended(reason);
    }
}

void AudioFileOutput::pause()
{
    std::lock_guard lock(m_lock);
    m_paused = true;
}

void AudioFileOutput::resume()
{
    std::lock_guard lock(m_lock);
    m_paused = false;
}

void AudioFileOutput::finish()
{
    std::unique_ptr<Writer> writer;
    {
        std::lock_guard lock(m_lock);
        writer = std::move(m_writer);
        m_onUnexpectedEnd = nullptr;
    }
    if (writer) {
        writer->finish();
    }
}

} // namespace qv::capturio_macos
