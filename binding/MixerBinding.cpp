/*
 * Binds the mixer library at run time by name and exposes each of its entries as a typed function
 * that takes and returns QString wherever the C side uses 8-bit text. One entry list generates the
 * Entry enum, the name-and-address slot table and each entry's pointer type from tavrel_vb.h, and
 * static_asserts make every wrapper's declaration match that type with text swapped. Each wrapper
 * goes through call, which asks resolve for the entry's address; resolve loads the library when
 * first needed, looks the name up once and caches it in the slot. Any load or lookup failure goes
 * to the replaceable fatal handler, and then the process ends.
 */
#include "MixerBinding.h"

#include <QApplication>
#include <QMessageBox>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <tuple>
#include <type_traits>

#include "tavrel_vb.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace MixerBinding {
namespace {

// Every entry of the binding library, in declaration order. One list drives the slot table,
// the entry names and the signatures taken from tavrel_vb.h, so a name can never drift from its
// slot or its type.
#define TAVREL_MIXER_ENTRIES(X)         \
    X(Mix_InitVB6)                      \
    X(SDL_InitAudio)                    \
    X(SDL_QuitVB6)                      \
    X(SDL_GetErrorVB6)                  \
    X(Mix_Quit)                         \
    X(Mix_OpenAudioVB6)                 \
    X(Mix_AllocateChannels)             \
    X(Mix_LoadMUS)                      \
    X(Mix_LoadWAV_VB6)                  \
    X(Mix_FreeChunk)                    \
    X(Mix_FreeMusic)                    \
    X(Mix_ReserveChannels)              \
    X(Mix_PlayChannelTimed)             \
    X(Mix_PlayChannelTimedVolume)       \
    X(Mix_PlayMusic)                    \
    X(Mix_FadeInMusic)                  \
    X(Mix_VolumeMusic)                  \
    X(Mix_HaltChannel)                  \
    X(Mix_HaltMusic)                    \
    X(Mix_FadeOutMusic)                 \
    X(Mix_PauseMusic)                   \
    X(Mix_ResumeMusic)                  \
    X(Mix_PausedMusic)                  \
    X(Mix_PlayingMusic)                 \
    X(Mix_CloseAudio)                   \
    X(Mix_VORNEX_setCustomBankFile)     \
    X(Mix_LoadWAV_RW)                   \
    X(Mix_LoadMUS_RW)                   \
    X(Mix_LoadMUS_RW_ARG)               \
    X(Mix_LoadMUS_RW_GME)               \
    X(Mix_LoadMUSType_RW)               \
    X(Mix_LoadMUSType_RW_ARG)           \
    X(Mix_GetNumChunkDecoders)          \
    X(Mix_GetChunkDecoder)              \
    X(Mix_GetNumMusicDecoders)          \
    X(Mix_GetMusicDecoder)              \
    X(Mix_GetMusicType)                 \
    X(Mix_GetMusicTitle)                \
    X(Mix_GetMusicTitleTag)             \
    X(Mix_GetMusicArtistTag)            \
    X(Mix_GetMusicAlbumTag)             \
    X(Mix_GetMusicCopyrightTag)         \
    X(Mix_SetPanning)                   \
    X(Mix_SetPosition)                  \
    X(Mix_SetDistance)                  \
    X(Mix_SetReverseStereo)             \
    X(Mix_GroupChannel)                 \
    X(Mix_GroupChannels)                \
    X(Mix_GroupAvailable)               \
    X(Mix_GroupCount)                   \
    X(Mix_GroupOldest)                  \
    X(Mix_GroupNewer)                   \
    X(Mix_FadeInMusicPos)               \
    X(Mix_FadeInChannelTimed)           \
    X(Mix_FadeInChannelTimedVolume)     \
    X(Mix_Volume)                       \
    X(Mix_VolumeChunk)                  \
    X(Mix_HaltGroup)                    \
    X(Mix_ExpireChannel)                \
    X(Mix_FadeOutChannel)               \
    X(Mix_FadeOutGroup)                 \
    X(Mix_FadingMusic)                  \
    X(Mix_FadingChannel)                \
    X(Mix_Pause)                        \
    X(Mix_Resume)                       \
    X(Mix_Paused)                       \
    X(Mix_RewindMusic)                  \
    X(Mix_SetMusicPosition)             \
    X(Mix_Playing)                      \
    X(Mix_GetChunk)                     \
    X(MIX_Timidity_addToPathList)       \
    X(MIX_VORNEX_getTotalBanks)         \
    X(MIX_VORNEX_getBankName)           \
    X(MIX_VORNEX_getBankID)             \
    X(MIX_VORNEX_setBankID)             \
    X(MIX_VORNEX_getTremolo)            \
    X(MIX_VORNEX_setTremolo)            \
    X(MIX_VORNEX_getVibrato)            \
    X(MIX_VORNEX_setVibrato)            \
    X(MIX_VORNEX_getScaleMod)           \
    X(MIX_VORNEX_setScaleMod)           \
    X(Mix_VORNEX_getAdLibMode)          \
    X(Mix_VORNEX_setAdLibMode)          \
    X(Mix_VORNEX_getLogarithmicVolumes) \
    X(Mix_VORNEX_setLogarithmicVolumes) \
    X(Mix_VORNEX_getVolumeModel)        \
    X(Mix_VORNEX_setVolumeModel)        \
    X(MIX_VORNEX_setSetDefaults)        \
    X(Mix_ZUNDRA_setCustomBankFile)     \
    X(MIX_SetMidiDevice)                \
    X(MIX_SetLockMIDIArgs)              \
    X(SDL_RWFromFileVB6)                \
    X(SDL_RWFromMemVB6)                 \
    X(SDL_AllocRWVB6)                   \
    X(SDL_FreeRWVB6)                    \
    X(SDL_RWseekVB6)                    \
    X(SDL_RWtellVB6)                    \
    X(SDL_RWreadVB6)                    \
    X(SDL_RWwriteVB6)                   \
    X(SDL_RWcloseVB6)

// Enumerators follow the list order, so an entry's value is its index in g_slots, and Count,
// placed last, equals the number of entries.
enum class Entry : int {
#define TAVREL_ENUM(name) name,
    TAVREL_MIXER_ENTRIES(TAVREL_ENUM)
#undef TAVREL_ENUM
        Count
};

// name is the stringized entry, the exact symbol looked up in the library; address stays null
// until resolve binds it and is then kept for the rest of the process.
struct Slot {
    const char* name;
    void* address;
};

// Built from the same list in the same order as Entry, so the slot at index Entry::X holds the
// name X.
std::array<Slot, static_cast<size_t>(Entry::Count)> g_slots = {{
#define TAVREL_SLOT(name) {#name, nullptr},
    TAVREL_MIXER_ENTRIES(TAVREL_SLOT)
#undef TAVREL_SLOT
}};

// Adding or removing a list entry without updating this count stops the build.
static_assert(static_cast<int>(Entry::Count) == 100, "the binding declares 100 entries");

// The C signature of each entry, as the library's own header declares it. Only the types are
// taken from there: the library is still bound by name at run time, never linked.
template <Entry>
struct EntryType;
// decltype(&::name) reads the pointer type of the global declaration in tavrel_vb.h, so the header
// must declare every listed name.
#define TAVREL_ENTRY_TYPE(name)         \
    template <>                         \
    struct EntryType<Entry::name> {     \
        using type = decltype(&::name); \
    };
TAVREL_MIXER_ENTRIES(TAVREL_ENTRY_TYPE)
#undef TAVREL_ENTRY_TYPE

// How a C signature reads in the program's declarations: 8-bit text as QString, every other
// type as it is.
template <typename T>
struct ProgramParameter {
    using type = T;
};
// A text parameter is taken as const QString& and converted just before the call.
template <>
struct ProgramParameter<const char*> {
    using type = const QString&;
};
template <typename T>
struct ProgramResult {
    using type = T;
};
// A text result is returned as a QString built from the library's 8-bit text.
template <>
struct ProgramResult<const char*> {
    using type = QString;
};
template <typename Function>
struct ProgramSignature;
// Rewrites a header pointer type into the program's form, so int32_t (*)(const char*) becomes
// int32_t (*)(const QString&). Arguments strips references and const, so that parameter appears as
// QString while an int32_t stays int32_t.
template <typename R, typename... P>
struct ProgramSignature<R (*)(P...)> {
    using type = typename ProgramResult<R>::type (*)(typename ProgramParameter<P>::type...);
    using Result = R;
    // The arguments as a wrapper hands them on, before any conversion.
    using Arguments = std::tuple<std::remove_cvref_t<typename ProgramParameter<P>::type>...>;
};

// Each of the program's declarations must be the header's, text aside: a signature changed on
// either side stops the build here rather than miscalling at run time.
#define TAVREL_SAME_SIGNATURE(name)                                                    \
    static_assert(std::is_same_v<ProgramSignature<EntryType<Entry::name>::type>::type, \
                                 decltype(&MixerBinding::name)>,                       \
                  "MixerBinding::" #name " does not match its declaration in tavrel_vb.h");
// Instantiates the check for every entry, so each listed name must also be declared in namespace
// MixerBinding.
TAVREL_MIXER_ENTRIES(TAVREL_SAME_SIGNATURE)
#undef TAVREL_SAME_SIGNATURE

#ifdef _WIN32
constexpr char kLibraryFile[] = "TavrelVB.dll";
#else
// A bare file name, so the platform loader's usual search decides which file is found.
constexpr char kLibraryFile[] = "libTavrelVB.so";
#endif

// Title of the message box shown by defaultFatal.
constexpr char kTitle[] = "Tavrel_test";

// Library handle, null until loadLibrary succeeds; nothing here ever releases it.
void* g_library = nullptr;

// Writes the message to stderr in every case, and also shows a modal box when the running
// application object is a QApplication; with a QCoreApplication, or with no application at all,
// the cast gives null and only stderr is used.
void defaultFatal(const QString& message) {
    std::fputs(message.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kTitle), message,
                        QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        // exec blocks until the box is dismissed, so the process cannot end before the message has
        // been seen.
        box.exec();
    }
}

// Never null, because setFatalHandler puts defaultFatal back when it is given null.
FatalHandler g_fatal = defaultFatal;

// A call that cannot be bound cannot go on: report, then end the process unless the handler
// unwound the call itself.
[[noreturn]] void fatal(const QString& message) {
    g_fatal(message);
    // Flushes again in case the handler wrote to stderr, since _Exit is not required to flush
    // stdio buffers.
    std::fflush(stderr);
    // _Exit, not exit: the library may have an audio thread running, which static
    // destructors must not pull the ground from under.
    std::_Exit(EXIT_FAILURE);
}

// Returns the cached handle after the first success; on failure fatal never returns, so every
// caller gets a non-null handle.
void* loadLibrary() {
    if (g_library) return g_library;
#ifdef _WIN32
    g_library = reinterpret_cast<void*>(LoadLibraryA(kLibraryFile));
    if (!g_library) {
        fatal(QStringLiteral("Run-time error: cannot load the mixer library file %1 "
                             "(Windows error %2)")
                  .arg(QString::fromLatin1(kLibraryFile))
                  .arg(GetLastError()));
    }
#else
    // RTLD_NOW resolves the library's own undefined symbols at load time, so a missing dependency
    // fails here rather than during a later call; RTLD_LOCAL keeps its symbols out of the global
    // lookup scope.
    g_library = dlopen(kLibraryFile, RTLD_NOW | RTLD_LOCAL);
    if (!g_library) {
        // dlerror can return null, hence the fallback text.
        const char* reason = dlerror();
        fatal(QStringLiteral("Run-time error: cannot load the mixer library file %1 (%2)")
                  .arg(QString::fromLatin1(kLibraryFile),
                       QString::fromLocal8Bit(reason ? reason : "not found")));
    }
#endif
    return g_library;
}

// The first call for an entry looks its name up and stores the address in the slot; later calls
// return the stored address without touching the library. A null address is fatal, so the returned
// pointer is never null.
void* resolve(Entry entry) {
    Slot& slot = g_slots[static_cast<size_t>(entry)];
    if (slot.address) return slot.address;
    void* library = loadLibrary();
#ifdef _WIN32
    void* address =
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), slot.name));
#else
    // Clears any earlier error state before the lookup.
    dlerror();
    void* address = dlsym(library, slot.name);
#endif
    // A symbol whose address comes back null is treated the same as one not found.
    if (!address) {
        fatal(QStringLiteral("Run-time error: entry point %1 not found in the mixer library %2")
                  .arg(QString::fromLatin1(slot.name), QString::fromLatin1(kLibraryFile)));
    }
    slot.address = address;
    return address;
}

#ifdef _WIN32
// On Windows both directions use the local 8-bit code page through Qt.
QByteArray toLibraryText(const QString& text) { return text.toLocal8Bit(); }
QString fromLibraryText(const char* text) { return QString::fromLocal8Bit(text); }
#else
// The C library's multibyte conversion follows LC_CTYPE, the locale's own 8-bit encoding.
// Characters it cannot express become '?', bytes it cannot read become U+FFFD.
QByteArray toLibraryText(const QString& text) {
    // Each code point goes through wcrtomb into buffer, which MB_LEN_MAX makes large enough for
    // any one character; in a UTF-8 locale "é" becomes the two bytes 0xC3 0xA9, while a character
    // that cannot be converted becomes '?'.
    QByteArray out;
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (char32_t c : text.toStdU32String()) {
        const size_t n = std::wcrtomb(buffer, static_cast<wchar_t>(c), &state);
        if (n == static_cast<size_t>(-1)) {
            out.append('?');
            // After a failed conversion the shift state is unspecified, so it is reset before the
            // next character.
            state = std::mbstate_t{};
        } else {
            out.append(buffer, static_cast<qsizetype>(n));
        }
    }
    return out;
}

QString fromLibraryText(const char* text) {
    // Null becomes an empty QString, the null-result case that call relies on.
    if (!text) return {};
    std::u32string out;
    std::mbstate_t state{};
    const char* p = text;
    // left bounds every mbrtowc read to the bytes before the terminator.
    size_t left = std::strlen(text);
    while (left > 0) {
        wchar_t wc = 0;
        const size_t n = std::mbrtowc(&wc, p, left, &state);
        // -1 means an invalid sequence and -2 a sequence cut off at the end of the text; each
        // costs one byte and one U+FFFD with the state reset, so in a UTF-8 locale a lone 0xFF
        // between ASCII letters yields one U+FFFD and decoding resumes at the next letter.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            out.push_back(U'\uFFFD');
            state = std::mbstate_t{};
            ++p;
            --left;
            continue;
        }
        out.push_back(static_cast<char32_t>(wc));
        // A valid character advances by the n bytes it used.
        p += n;
        left -= n;
    }
    return QString::fromStdU32String(out);
}
#endif

// An argument as the entry takes it: text as an 8-bit copy that lives until the call has
// returned, everything else as it is (the signature checks above make the types agree).
struct LibraryText {
    // bytes owns the converted text; a temporary LibraryText lives until the end of the full
    // expression, so the pointer stays valid for the whole library call.
    QByteArray bytes;
    operator const char*() const { return bytes.constData(); }
};
// For a QString argument this non-template overload wins over the template, which passes every
// other argument unchanged.
LibraryText toEntry(const QString& text) { return {toLibraryText(text)}; }
template <typename T>
T toEntry(T value) {
    return value;
}

// Calls the entry with its signature from tavrel_vb.h, binding it first if needed. A text
// result comes back as a QString, an empty one for null.
template <Entry entry, typename... Args>
auto call(const Args&... args) {
    using Function = typename EntryType<entry>::type;
    using Signature = ProgramSignature<Function>;
    // No silent conversion: a wrapper passes exactly what the entry's declaration takes.
    static_assert(std::is_same_v<typename Signature::Arguments, std::tuple<Args...>>);
    // Binding happens here on the first call of each entry; later calls reuse the slot's address.
    const auto function = reinterpret_cast<Function>(resolve(entry));
    // Chosen at compile time: only entries declared to return const char* have their result
    // converted, and the conversion happens before call returns.
    if constexpr (std::is_same_v<typename Signature::Result, const char*>) {
        return fromLibraryText(function(toEntry(args)...));
    } else {
        return function(toEntry(args)...);
    }
}

}  // namespace

// Each wrapper forwards its arguments unchanged to call; the first wrapper called loads the
// library, and any entry missing from it ends the process at its first call.
int32_t Mix_InitVB6() { return call<Entry::Mix_InitVB6>(); }
int32_t SDL_InitAudio() { return call<Entry::SDL_InitAudio>(); }
void SDL_QuitVB6() { return call<Entry::SDL_QuitVB6>(); }
// The error text is converted with the locale encoding, like any other text result.
QString SDL_GetErrorVB6() { return call<Entry::SDL_GetErrorVB6>(); }
void Mix_Quit() { return call<Entry::Mix_Quit>(); }
int32_t Mix_OpenAudioVB6(int32_t frequency, int32_t format, int32_t out_channels, int32_t frames) {
    return call<Entry::Mix_OpenAudioVB6>(frequency, format, out_channels, frames);
}
int32_t Mix_AllocateChannels(int32_t count) { return call<Entry::Mix_AllocateChannels>(count); }
// path is converted to locale 8-bit text for the call; on non-Windows builds, characters the
// locale cannot express reach the library as '?'.
int32_t Mix_LoadMUS(const QString& path) { return call<Entry::Mix_LoadMUS>(path); }
int32_t Mix_LoadWAV_VB6(const QString& path) { return call<Entry::Mix_LoadWAV_VB6>(path); }
void Mix_FreeChunk(int32_t chunk) { return call<Entry::Mix_FreeChunk>(chunk); }
void Mix_FreeMusic(int32_t music) { return call<Entry::Mix_FreeMusic>(music); }
int32_t Mix_ReserveChannels(int32_t count) { return call<Entry::Mix_ReserveChannels>(count); }
int32_t Mix_PlayChannelTimed(int32_t channel, int32_t chunk, int32_t loops, int32_t ms) {
    return call<Entry::Mix_PlayChannelTimed>(channel, chunk, loops, ms);
}
int32_t Mix_PlayChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops, int32_t ms,
                                   int32_t volume) {
    return call<Entry::Mix_PlayChannelTimedVolume>(channel, chunk, loops, ms, volume);
}
int32_t Mix_PlayMusic(int32_t music, int32_t loops) {
    return call<Entry::Mix_PlayMusic>(music, loops);
}
int32_t Mix_FadeInMusic(int32_t music, int32_t loops, int32_t ms) {
    return call<Entry::Mix_FadeInMusic>(music, loops, ms);
}
int32_t Mix_VolumeMusic(int32_t volume) { return call<Entry::Mix_VolumeMusic>(volume); }
int32_t Mix_HaltChannel(int32_t channel) { return call<Entry::Mix_HaltChannel>(channel); }
int32_t Mix_HaltMusic() { return call<Entry::Mix_HaltMusic>(); }
int32_t Mix_FadeOutMusic(int32_t ms) { return call<Entry::Mix_FadeOutMusic>(ms); }
void Mix_PauseMusic() { return call<Entry::Mix_PauseMusic>(); }
void Mix_ResumeMusic() { return call<Entry::Mix_ResumeMusic>(); }
int32_t Mix_PausedMusic() { return call<Entry::Mix_PausedMusic>(); }
int32_t Mix_PlayingMusic() { return call<Entry::Mix_PlayingMusic>(); }
void Mix_CloseAudio() { return call<Entry::Mix_CloseAudio>(); }
int32_t Mix_VORNEX_setCustomBankFile(const QString& path) {
    return call<Entry::Mix_VORNEX_setCustomBankFile>(path);
}
// Never called by the program; argument lists follow the library's own conventions.

int32_t Mix_LoadWAV_RW(int32_t src, int32_t freesrc) {
    return call<Entry::Mix_LoadWAV_RW>(src, freesrc);
}
int32_t Mix_LoadMUS_RW(int32_t src, int32_t freesrc) {
    return call<Entry::Mix_LoadMUS_RW>(src, freesrc);
}
// args is converted like every other text argument and lives only for the duration of the call.
int32_t Mix_LoadMUS_RW_ARG(int32_t src, int32_t freesrc, const QString& args) {
    return call<Entry::Mix_LoadMUS_RW_ARG>(src, freesrc, args);
}
int32_t Mix_LoadMUS_RW_GME(int32_t src, int32_t freesrc, int32_t track) {
    return call<Entry::Mix_LoadMUS_RW_GME>(src, freesrc, track);
}
int32_t Mix_LoadMUSType_RW(int32_t src, int32_t type, int32_t freesrc) {
    return call<Entry::Mix_LoadMUSType_RW>(src, type, freesrc);
}
int32_t Mix_LoadMUSType_RW_ARG(int32_t src, int32_t type, int32_t freesrc, const QString& args) {
    return call<Entry::Mix_LoadMUSType_RW_ARG>(src, type, freesrc, args);
}
int32_t Mix_GetNumChunkDecoders() { return call<Entry::Mix_GetNumChunkDecoders>(); }
QString Mix_GetChunkDecoder(int32_t index) { return call<Entry::Mix_GetChunkDecoder>(index); }
int32_t Mix_GetNumMusicDecoders() { return call<Entry::Mix_GetNumMusicDecoders>(); }
QString Mix_GetMusicDecoder(int32_t index) { return call<Entry::Mix_GetMusicDecoder>(index); }
int32_t Mix_GetMusicType(int32_t music) { return call<Entry::Mix_GetMusicType>(music); }
// A null title from the library comes back as an empty QString.
QString Mix_GetMusicTitle(int32_t music) { return call<Entry::Mix_GetMusicTitle>(music); }
QString Mix_GetMusicTitleTag(int32_t music) { return call<Entry::Mix_GetMusicTitleTag>(music); }
QString Mix_GetMusicArtistTag(int32_t music) { return call<Entry::Mix_GetMusicArtistTag>(music); }
QString Mix_GetMusicAlbumTag(int32_t music) { return call<Entry::Mix_GetMusicAlbumTag>(music); }
QString Mix_GetMusicCopyrightTag(int32_t music) {
    return call<Entry::Mix_GetMusicCopyrightTag>(music);
}
int32_t Mix_SetPanning(int32_t channel, int32_t left, int32_t right) {
    return call<Entry::Mix_SetPanning>(channel, left, right);
}
int32_t Mix_SetPosition(int32_t channel, int32_t angle, int32_t distance) {
    return call<Entry::Mix_SetPosition>(channel, angle, distance);
}
int32_t Mix_SetDistance(int32_t channel, int32_t distance) {
    return call<Entry::Mix_SetDistance>(channel, distance);
}
int32_t Mix_SetReverseStereo(int32_t channel, int32_t flip) {
    return call<Entry::Mix_SetReverseStereo>(channel, flip);
}
int32_t Mix_GroupChannel(int32_t channel, int32_t tag) {
    return call<Entry::Mix_GroupChannel>(channel, tag);
}
int32_t Mix_GroupChannels(int32_t from, int32_t to, int32_t tag) {
    return call<Entry::Mix_GroupChannels>(from, to, tag);
}
int32_t Mix_GroupAvailable(int32_t tag) { return call<Entry::Mix_GroupAvailable>(tag); }
int32_t Mix_GroupCount(int32_t tag) { return call<Entry::Mix_GroupCount>(tag); }
int32_t Mix_GroupOldest(int32_t tag) { return call<Entry::Mix_GroupOldest>(tag); }
int32_t Mix_GroupNewer(int32_t tag) { return call<Entry::Mix_GroupNewer>(tag); }
int32_t Mix_FadeInMusicPos(int32_t music, int32_t loops, int32_t ms, double position) {
    return call<Entry::Mix_FadeInMusicPos>(music, loops, ms, position);
}
int32_t Mix_FadeInChannelTimed(int32_t channel, int32_t chunk, int32_t loops, int32_t fade_ms,
                               int32_t ms) {
    return call<Entry::Mix_FadeInChannelTimed>(channel, chunk, loops, fade_ms, ms);
}
int32_t Mix_FadeInChannelTimedVolume(int32_t channel, int32_t chunk, int32_t loops, int32_t fade_ms,
                                     int32_t ms, int32_t volume) {
    return call<Entry::Mix_FadeInChannelTimedVolume>(channel, chunk, loops, fade_ms, ms, volume);
}
int32_t Mix_Volume(int32_t channel, int32_t volume) {
    return call<Entry::Mix_Volume>(channel, volume);
}
int32_t Mix_VolumeChunk(int32_t chunk, int32_t volume) {
    return call<Entry::Mix_VolumeChunk>(chunk, volume);
}
int32_t Mix_HaltGroup(int32_t tag) { return call<Entry::Mix_HaltGroup>(tag); }
int32_t Mix_ExpireChannel(int32_t channel, int32_t ms) {
    return call<Entry::Mix_ExpireChannel>(channel, ms);
}
int32_t Mix_FadeOutChannel(int32_t channel, int32_t ms) {
    return call<Entry::Mix_FadeOutChannel>(channel, ms);
}
int32_t Mix_FadeOutGroup(int32_t tag, int32_t ms) { return call<Entry::Mix_FadeOutGroup>(tag, ms); }
int32_t Mix_FadingMusic() { return call<Entry::Mix_FadingMusic>(); }
int32_t Mix_FadingChannel(int32_t channel) { return call<Entry::Mix_FadingChannel>(channel); }
void Mix_Pause(int32_t channel) { return call<Entry::Mix_Pause>(channel); }
void Mix_Resume(int32_t channel) { return call<Entry::Mix_Resume>(channel); }
int32_t Mix_Paused(int32_t channel) { return call<Entry::Mix_Paused>(channel); }
void Mix_RewindMusic() { return call<Entry::Mix_RewindMusic>(); }
int32_t Mix_SetMusicPosition(double position) {
    return call<Entry::Mix_SetMusicPosition>(position);
}
int32_t Mix_Playing(int32_t channel) { return call<Entry::Mix_Playing>(channel); }
int32_t Mix_GetChunk(int32_t channel) { return call<Entry::Mix_GetChunk>(channel); }
int32_t MIX_Timidity_addToPathList(const QString& path) {
    return call<Entry::MIX_Timidity_addToPathList>(path);
}
int32_t MIX_VORNEX_getTotalBanks() { return call<Entry::MIX_VORNEX_getTotalBanks>(); }
QString MIX_VORNEX_getBankName(int32_t bank) { return call<Entry::MIX_VORNEX_getBankName>(bank); }
int32_t MIX_VORNEX_getBankID() { return call<Entry::MIX_VORNEX_getBankID>(); }
void MIX_VORNEX_setBankID(int32_t bank) { return call<Entry::MIX_VORNEX_setBankID>(bank); }
int32_t MIX_VORNEX_getTremolo() { return call<Entry::MIX_VORNEX_getTremolo>(); }
void MIX_VORNEX_setTremolo(int32_t enabled) { return call<Entry::MIX_VORNEX_setTremolo>(enabled); }
int32_t MIX_VORNEX_getVibrato() { return call<Entry::MIX_VORNEX_getVibrato>(); }
void MIX_VORNEX_setVibrato(int32_t enabled) { return call<Entry::MIX_VORNEX_setVibrato>(enabled); }
int32_t MIX_VORNEX_getScaleMod() { return call<Entry::MIX_VORNEX_getScaleMod>(); }
void MIX_VORNEX_setScaleMod(int32_t enabled) {
    return call<Entry::MIX_VORNEX_setScaleMod>(enabled);
}
int32_t Mix_VORNEX_getAdLibMode() { return call<Entry::Mix_VORNEX_getAdLibMode>(); }
void Mix_VORNEX_setAdLibMode(int32_t enabled) {
    return call<Entry::Mix_VORNEX_setAdLibMode>(enabled);
}
int32_t Mix_VORNEX_getLogarithmicVolumes() {
    return call<Entry::Mix_VORNEX_getLogarithmicVolumes>();
}
void Mix_VORNEX_setLogarithmicVolumes(int32_t enabled) {
    return call<Entry::Mix_VORNEX_setLogarithmicVolumes>(enabled);
}
int32_t Mix_VORNEX_getVolumeModel() { return call<Entry::Mix_VORNEX_getVolumeModel>(); }
void Mix_VORNEX_setVolumeModel(int32_t model) {
    return call<Entry::Mix_VORNEX_setVolumeModel>(model);
}
void MIX_VORNEX_setSetDefaults() { return call<Entry::MIX_VORNEX_setSetDefaults>(); }
int32_t Mix_ZUNDRA_setCustomBankFile(const QString& path) {
    return call<Entry::Mix_ZUNDRA_setCustomBankFile>(path);
}
int32_t MIX_SetMidiDevice(int32_t device) { return call<Entry::MIX_SetMidiDevice>(device); }
void MIX_SetLockMIDIArgs(int32_t lock) { return call<Entry::MIX_SetLockMIDIArgs>(lock); }
int32_t SDL_RWFromFileVB6(const QString& file, const QString& mode) {
    return call<Entry::SDL_RWFromFileVB6>(file, mode);
}
// mem is handed on as a raw pointer; no conversion or copy happens here.
int32_t SDL_RWFromMemVB6(void* mem, int32_t size) {
    return call<Entry::SDL_RWFromMemVB6>(mem, size);
}
int32_t SDL_AllocRWVB6() { return call<Entry::SDL_AllocRWVB6>(); }
void SDL_FreeRWVB6(int32_t context) { return call<Entry::SDL_FreeRWVB6>(context); }
int32_t SDL_RWseekVB6(int32_t context, int32_t offset, int32_t whence) {
    return call<Entry::SDL_RWseekVB6>(context, offset, whence);
}
int32_t SDL_RWtellVB6(int32_t context) { return call<Entry::SDL_RWtellVB6>(context); }
int32_t SDL_RWreadVB6(int32_t context, void* ptr, int32_t size, int32_t maxnum) {
    return call<Entry::SDL_RWreadVB6>(context, ptr, size, maxnum);
}
int32_t SDL_RWwriteVB6(int32_t context, const void* ptr, int32_t size, int32_t num) {
    return call<Entry::SDL_RWwriteVB6>(context, ptr, size, num);
}
int32_t SDL_RWcloseVB6(int32_t context) { return call<Entry::SDL_RWcloseVB6>(context); }

// Same as Mix_PlayChannelTimedVolume with ms fixed at -1.
int32_t PlayChannelAtVolume(int32_t channel, int32_t chunk, int32_t loops, int32_t volume) {
    return Mix_PlayChannelTimedVolume(channel, chunk, loops, -1, volume);
}

// Returns only the name and does not load the library.
QString libraryFileName() { return QString::fromLatin1(kLibraryFile); }

// Lists only entries already bound, in declaration order; before any wrapper call the list is
// empty, since loading the library binds nothing by itself.
QStringList boundEntries() {
    QStringList names;
    for (const Slot& slot : g_slots) {
        if (slot.address) names.append(QString::fromLatin1(slot.name));
    }
    return names;
}

// Null restores defaultFatal; the previous handler is returned so a caller can put it back later.
FatalHandler setFatalHandler(FatalHandler handler) {
    FatalHandler previous = g_fatal;
    g_fatal = handler ? handler : defaultFatal;
    return previous;
}

}  // namespace MixerBinding
