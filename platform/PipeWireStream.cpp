/*
 * Receives the pictures of one PipeWire node on a PipeWire loop thread and passes them to a
 * handler as BGRA views. create builds the loop and context; start runs the thread, connects over
 * the descriptor and waits until formatChanged has stored a format, after which process turns the
 * newest buffer into a view. Errors of the core, the node's removal and stream failures meet in
 * reportLost, and stop dismantles the connection and makes the last handler call. The loop lock
 * guards the PipeWire objects, a separate mutex the handler.
 */
#include "platform/PipeWireStream.h"

#include "platform/Clock.h"
#include "platform/PlatformLog.h"

#include <libyuv/convert_argb.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

// PipeWire's and SPA's builder macros are C: compound literals and designated initialisers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wc99-extensions"
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wunknown-warning-option"
#endif

namespace platform {

namespace {

void initialisePipeWire()
{
    // Streams may be created on several threads; call_once lets one run pw_init while the others
    // wait for it to finish.
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

} // namespace

struct PipeWireStream::Impl {
    uint32_t nodeID = 0;
    std::string threadName;
    std::chrono::nanoseconds minimumFrameTime{};
    // Owned here until start hands it to PipeWire, then -1. That value also makes a second start
    // return false.
    int remoteFd = -1;

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook streamListener{};

    // Written on PipeWire's thread under its loop lock.
    spa_video_info_raw format{};
    bool formatAgreed = false;
    // Set once the stream was paused or streaming, so that the unconnected state before that is
    // not taken for a loss.
    bool connected = false;
    // Set by stop under the loop lock, so that the events of its own disconnect are not reported
    // as a loss.
    bool stopping = false;
    // Atomic because width() and height() read them from other threads without the loop lock.
    std::atomic<uint32_t> width{0};
    std::atomic<uint32_t> height{0};
    std::vector<uint8_t> converted; // pictures in another byte order, as BGRA

    // Not recursive and held during the handler, so a handler must not call stop() on its own
    // stream: that would lock it again.
    std::mutex mutex; // guards the handler and every call of it
    Handler handler;
    bool lost = false;
    bool stopped = false;

    // One failure can raise several events, such as a core error and a state change; the first is
    // logged and passed on, the rest end at the lost flag. Nothing is released here: stop still
    // has to do that.
    void reportLost(const std::string& why)
    {
        std::lock_guard lock(mutex);
        if (lost || stopped || stopping) {
            return;
        }
        lost = true;
        PlatformLog::write("ERROR: The shared screen's PipeWire stream ended: " + why);
        if (handler) {
            handler(Status::Lost, nullptr, 0);
        }
    }

    void process();
    void formatChanged(const spa_pod* param);

    static void onCoreError(void* data, uint32_t id, int, int res, const char* message)
    {
        auto* self = static_cast<Impl*>(data);
        // Errors on other objects do not end the connection, so they are not a loss. res is a
        // negative errno value, hence the sign change for strerror.
        if (id == PW_ID_CORE) {
            self->reportLost(std::string("PipeWire: ") + (message ? message : "") + " (" + std::strerror(-res) + ")");
        }
        pw_thread_loop_signal(self->loop, false);
    }
    static void onGlobalRemove(void* data, uint32_t id)
    {
        auto* self = static_cast<Impl*>(data);
        // The registry announces the removal of every global object, so the id has to be compared
        // with the node's.
        if (id == self->nodeID) {
            self->reportLost("the shared node is gone");
            pw_thread_loop_signal(self->loop, false);
        }
    }
    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
            self->reportLost(std::string("stream error ") + (error ? error : ""));
        } else if (state == PW_STREAM_STATE_UNCONNECTED && self->connected && !self->stopping) {
            self->reportLost("the stream was disconnected");
        } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->connected = true;
        }
        pw_thread_loop_signal(self->loop, false);
    }
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param)
    {
        // The parameter is null when the format is cleared; the last agreed format then stays in
        // place.
        if (id == SPA_PARAM_Format && param) {
            static_cast<Impl*>(data)->formatChanged(param);
        }
    }
    static void onProcess(void* data) { static_cast<Impl*>(data)->process(); }
};

// Runs on the loop thread when a format is settled, and again if it changes later, for instance
// with a new picture size. A format that cannot be used returns early and leaves the earlier
// state, so a waiting start goes on until its bound.
void PipeWireStream::Impl::formatChanged(const spa_pod* param)
{
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
        return;
    }
    spa_video_info_raw raw{};
    if (spa_format_video_raw_parse(param, &raw) < 0 || raw.size.width == 0 || raw.size.height == 0) {
        return;
    }
    format = raw;
    width = raw.size.width;
    height = raw.size.height;
    PlatformLog::write("The shared screen's stream has pictures of " + std::to_string(raw.size.width) + " x " +
                       std::to_string(raw.size.height) + " (format " + std::to_string(raw.format) + ")");

    // Buffers in memory we can map (no DMA-BUF), with a header and the crop region.
    uint8_t storage[1024];
    // The pods are built inside this stack storage and params point into it, so it has to last
    // until pw_stream_update_params returns.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[3];
    // Four buffers are preferred, 2 to 16 accepted. One block each, because process reads only the
    // first data entry.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    pw_stream_update_params(stream, params, 3);
    // Set after format is filled: process ignores pictures until then, and the signal lets start
    // test it.
    formatAgreed = true;
    pw_thread_loop_signal(loop, false);
}

void PipeWireStream::Impl::process()
{
    // Only the newest picture matters: older ones still queued go back at once.
    pw_buffer* newest = nullptr;
    // With A, B and C queued, A and B are returned as their successors arrive and C is kept.
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
        if (newest) {
            pw_stream_queue_buffer(stream, newest);
        }
        newest = next;
    }
    if (!newest) {
        return;
    }
    // The time is read on arrival here; the buffer's header is consulted only for its corruption
    // flag.
    const uint64_t captureTime = Clock::monotonicNanos();
    spa_buffer* buffer = newest->buffer;
    const auto* header =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    const spa_data* data = buffer->n_datas > 0 ? &buffer->datas[0] : nullptr;
    const bool usable = formatAgreed && data && data->data && data->chunk && data->chunk->size > 0 &&
                        !(data->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) &&
                        !(header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED));
    if (usable) {
        uint32_t left = 0;
        uint32_t top = 0;
        uint32_t w = format.size.width;
        uint32_t h = format.size.height;
        const auto* crop =
            static_cast<const spa_meta_region*>(spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        // A crop that is missing, invalid or reaches outside the picture is ignored and the whole
        // picture used. In 1920 x 1080, a crop of 800 x 600 at (100, 50) ends at (900, 650) and is
        // taken.
        if (crop && spa_meta_region_is_valid(crop) && crop->region.position.x >= 0 && crop->region.position.y >= 0 &&
            crop->region.position.x + crop->region.size.width <= w &&
            crop->region.position.y + crop->region.size.height <= h) {
            left = static_cast<uint32_t>(crop->region.position.x);
            top = static_cast<uint32_t>(crop->region.position.y);
            w = crop->region.size.width;
            h = crop->region.size.height;
        }
        // Without a positive stride the rows are taken as tightly packed, four bytes per pixel.
        const uint32_t stride = data->chunk->stride > 0 ? static_cast<uint32_t>(data->chunk->stride) : format.size.width * 4;
        // The last row counts without its padding: 1366 x 768 with stride 5504 and offset 0 needs
        // 5504 * 767 + 5464 = 4227032 bytes. The sum is 64-bit so that large sizes do not wrap,
        // and it covers the uncropped picture, in which the crop lies.
        const uint64_t needed = static_cast<uint64_t>(data->chunk->offset) +
                                static_cast<uint64_t>(stride) * (format.size.height - 1) + uint64_t{format.size.width} * 4;
        if (stride >= format.size.width * 4 && needed <= data->maxsize && w > 0 && h > 0) {
            // With stride 7680 and a crop at (100, 50) the view begins 50 * 7680 + 400 = 384400
            // bytes after the chunk's offset.
            uint8_t* origin = static_cast<uint8_t*>(data->data) + data->chunk->offset + static_cast<size_t>(top) * stride +
                              static_cast<size_t>(left) * 4;
            BGRAImageView view{origin, stride, w, h};
            // libyuv names formats from the high byte of a little-endian word: its ABGR lies in
            // memory as R, G, B, A and its ARGB as B, G, R, A. The other two formats need no copy,
            // their view points into PipeWire's buffer.
            if (format.format == SPA_VIDEO_FORMAT_RGBx || format.format == SPA_VIDEO_FORMAT_RGBA) {
                // Red and blue change places.
                converted.resize(static_cast<size_t>(w) * h * 4);
                libyuv::ABGRToARGB(origin, static_cast<int>(stride), converted.data(), static_cast<int>(w * 4),
                                   static_cast<int>(w), static_cast<int>(h));
                view = BGRAImageView{converted.data(), w * 4, w, h};
            }
            // Taken only for the call, since converted belongs to the loop thread. Testing stopped
            // under it keeps a picture from following Stopped.
            std::lock_guard lock(mutex);
            if (handler && !stopped) {
                handler(Status::FrameComplete, &view, captureTime);
            }
        }
    }
    // Reached for unusable pictures too: a buffer that is not queued again would be lost to the
    // producer. It comes after the handler because the view may point into it.
    pw_stream_queue_buffer(stream, newest);
}

std::unique_ptr<PipeWireStream> PipeWireStream::create(int remoteFd, uint32_t nodeID, std::string threadName,
                                                       std::chrono::nanoseconds minimumFrameTime, Handler handler)
{
    if (remoteFd < 0) {
        return nullptr;
    }
    initialisePipeWire();
    auto impl = std::make_unique<Impl>();
    impl->nodeID = nodeID;
    // Linux limits a thread name to 15 characters and the terminator.
    impl->threadName = threadName.substr(0, 15);
    impl->minimumFrameTime = minimumFrameTime;
    impl->handler = std::move(handler);
    impl->loop = pw_thread_loop_new(impl->threadName.c_str(), nullptr);
    if (impl->loop) {
        impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
    }
    // Also covers a failed loop, which leaves the context null. Impl frees nothing itself, so
    // descriptor and loop are released by hand.
    if (!impl->context) {
        PlatformLog::write("ERROR: Cannot make a PipeWire context");
        ::close(remoteFd);
        if (impl->loop) {
            pw_thread_loop_destroy(impl->loop);
        }
        impl->loop = nullptr;
        return nullptr;
    }
    impl->remoteFd = remoteFd;
    return std::unique_ptr<PipeWireStream>(new PipeWireStream(std::move(impl)));
}

PipeWireStream::PipeWireStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireStream::~PipeWireStream()
{
    // Ends the thread first, so that nothing uses the context and loop below. The context goes
    // before the loop it runs on.
    stop();
    if (impl_->remoteFd >= 0) {
        ::close(impl_->remoteFd); // never handed to PipeWire
    }
    if (impl_->context) {
        pw_context_destroy(impl_->context);
    }
    if (impl_->loop) {
        pw_thread_loop_destroy(impl_->loop);
    }
}

uint32_t PipeWireStream::width() const { return impl_->width; }
uint32_t PipeWireStream::height() const { return impl_->height; }

bool PipeWireStream::start(std::chrono::milliseconds bound)
{
    Impl& s = *impl_;
    if (s.remoteFd < 0 || !s.loop) {
        return false;
    }
    // The listeners keep pointers to these tables, so they are static and outlive each stream.
    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = &Impl::onCoreError;
        return events;
    }();
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global_remove = &Impl::onGlobalRemove;
        return events;
    }();
    static const pw_stream_events streamEvents = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = &Impl::onStateChanged;
        events.param_changed = &Impl::onParamChanged;
        events.process = &Impl::onProcess;
        return events;
    }();

    if (pw_thread_loop_start(s.loop) < 0) {
        PlatformLog::write("ERROR: Cannot start PipeWire's thread");
        return false;
    }
    // From here the thread may run callbacks, so the objects are set up under the loop lock, which
    // holds the callbacks back until the wait below.
    pw_thread_loop_lock(s.loop);
    s.core = pw_context_connect_fd(s.context, s.remoteFd, nullptr, 0);
    s.remoteFd = -1; // PipeWire owns it now, also when the connection failed
    if (!s.core) {
        pw_thread_loop_unlock(s.loop);
        PlatformLog::write(std::string("ERROR: Cannot connect to the shared screen's PipeWire remote: ") +
                           std::strerror(errno));
        return false;
    }
    pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);
    s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
    // A missing registry is tolerated: a loss then shows only through core errors and stream
    // states.
    if (s.registry) {
        pw_registry_add_listener(s.registry, &s.registryListener, &registryEvents, &s);
    }
    s.stream = pw_stream_new(s.core, "Tavrimo screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    bool ok = s.stream != nullptr;
    if (ok) {
        pw_stream_add_listener(s.stream, &s.streamListener, &streamEvents, &s);
        // The frame time is raised to at least 1 ms, so 0 asks for 1000 pictures a second.
        // 33333333 ns gives 30, and 2 s would give 0 and is raised to 1.
        const auto nanos = std::max<int64_t>(s.minimumFrameTime.count(), 1'000'000);
        const uint32_t rate = static_cast<uint32_t>(std::max<int64_t>(1, 1'000'000'000 / nanos));
        uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080);
        spa_rectangle minSize = SPA_RECTANGLE(1, 1);
        spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
        spa_fraction defaultRate = SPA_FRACTION(rate, 1);
        spa_fraction minRate = SPA_FRACTION(0, 1);
        spa_fraction maxRate = SPA_FRACTION(rate, 1);
        const spa_pod* params[1];
        // BGRx stands twice because the first entry of an enum choice is its default and the
        // alternatives follow. The four formats all have four bytes per pixel, on which process
        // relies.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
        // Mapped buffers give process a readable pointer, and without reconnecting the stream does
        // not move to another node when its own disappears. Success here only means the request
        // was made; the format comes later.
        const int r = pw_stream_connect(
            s.stream, PW_DIRECTION_INPUT, s.nodeID,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_DONT_RECONNECT),
            params, 1);
        if (r < 0) {
            PlatformLog::write(std::string("ERROR: Cannot connect to the shared screen's stream: ") + std::strerror(-r));
            ok = false;
        }
    }
    if (ok) {
        timespec until{};
        // An absolute deadline, so repeated wake-ups do not lengthen the bound.
        pw_thread_loop_get_time(s.loop, &until, std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count());
        // The wait gives up the loop lock so that callbacks can run. They signal for other events
        // too, so both flags are tested after each wake-up.
        while (!s.formatAgreed && !s.lost) {
            if (pw_thread_loop_timed_wait_full(s.loop, &until) != 0) {
                break;
            }
        }
        ok = s.formatAgreed && !s.lost;
        if (!ok) {
            PlatformLog::write("ERROR: The shared screen's stream agreed on no picture format");
        }
    }
    pw_thread_loop_unlock(s.loop);
    return ok;
}

void PipeWireStream::stop()
{
    Impl& s = *impl_;
    if (!s.loop) {
        return;
    }
    {
        // Released again before the loop lock is taken: the loop thread takes this mutex while
        // holding the loop lock, and the opposite order here could deadlock.
        std::lock_guard lock(s.mutex);
        if (s.stopped) {
            return;
        }
    }
    pw_thread_loop_lock(s.loop);
    s.stopping = true;
    if (s.stream) {
        pw_stream_disconnect(s.stream);
        pw_stream_destroy(s.stream);
        s.stream = nullptr;
    }
    if (s.registry) {
        spa_hook_remove(&s.registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
        s.registry = nullptr;
    }
    if (s.core) {
        spa_hook_remove(&s.coreListener);
        pw_core_disconnect(s.core);
        s.core = nullptr;
    }
    // pw_thread_loop_stop joins the thread, which needs the lock to finish, so it must be free by
    // then.
    pw_thread_loop_unlock(s.loop);
    pw_thread_loop_stop(s.loop);
    std::lock_guard lock(s.mutex);
    // The thread has ended, so no callback can follow this last call. Clearing the handler also
    // releases what it captured.
    s.stopped = true;
    if (s.handler) {
        s.handler(Status::Stopped, nullptr, 0);
    }
    s.handler = nullptr;
}

} // namespace platform

#pragma GCC diagnostic pop
