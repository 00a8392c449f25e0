#include "api/media_page_decoder.h"

#include "api/field_bounds.h"
#include "common/text.h"
#include "common/utf8.h"

#include <yajl/yajl_parse.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace pixmora {
namespace {

// What a parser event carries, named as the tree reader names JSON types,
// so that both readers word their errors alike.
enum class Kind { Null, Boolean, Number, String, Object, Array };

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
  }
  return "value";
}

bool opens(Kind kind) { return kind == Kind::Object || kind == Kind::Array; }

Error wrongType(std::string_view name, Kind kind, std::string_view expected) {
  return Error("cannot read \"" + std::string(name) + "\": " + kindName(kind) + ", expected " + std::string(expected));
}

// Read from the number's text as it came: a byte count is written in
// digits alone, so a fraction or an exponent is refused even where it names
// a whole number (1.0, 1e3), and so is anything past 64 signed bits.
Result<int64_t> readInteger(std::string_view name, std::string_view text) {
  std::string prefix = "cannot read \"" + std::string(name) + "\": " + std::string(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(Error(prefix + " is out of range"));
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(Error(prefix + " is not an integer"));
  }
  return value;
}

// yajl checks the bytes of a string only loosely: it lets encoded
// surrogates, overlong forms and code points past U+10FFFF through, and
// turns a lone "\udc00" into an encoded surrogate. The texts a record keeps
// are checked whole (utf8::isWellFormed), so that every record holds
// well-formed UTF-8 (names end up in paths, in the store and in the front
// ends' JSON).
Error notUtf8(std::string_view name) { return Error("cannot read \"" + std::string(name) + "\": not valid UTF-8"); }

// Every text of a media within its bound, the id looked at first.
Result<void> checkBounds(const api::Media& media) {
  PIXMORA_CHECK(api::checkBound("media id", media.ID, api::kMostTextBytes));
  PIXMORA_CHECK(api::checkBound("directory id", media.DirectoryID, api::kMostTextBytes));
  PIXMORA_CHECK(api::checkBound("file name", media.Filename, api::kMostTextBytes));
  PIXMORA_CHECK(api::checkBound("MD5 sum", media.MD5Sum, api::kMostTextBytes));
  PIXMORA_CHECK(api::checkBound("download address", media.DownloadURL, api::kMostAddressBytes));
  return api::checkBound("playback address", media.Video.Transcode.PlaybackURL, api::kMostAddressBytes);
}

enum class Match { None, Folded, Exact };

Match match(std::string_view key, std::string_view name) {
  if (key == name) return Match::Exact;
  return equalsIgnoreCase(key, name) ? Match::Folded : Match::None;
}

// The member chosen so far for one field of the object being read. An
// exact name beats a folded one whatever their order; among folded names
// the smallest wins, and a repeated name keeps its last value. These are
// the choices the tree reader makes (its members are kept sorted, the last
// of a repeated name replacing the others), so that the two agree on any
// body. Since a later member may still take the field over, an error of
// the chosen value waits here until the object ends.
class Choice {
 public:
  void reset() {
    taken_ = exact_ = false;
    error.reset();
  }

  // True when the member `key` takes the field over.
  bool offer(std::string_view key, Match how) {
    if (how == Match::Exact) {
      taken_ = exact_ = true;
    } else {
      if (exact_ || (taken_ && key > foldedKey_)) return false;
      taken_ = true;
      foldedKey_.assign(key);
    }
    error.reset();
    return true;
  }

  std::optional<Error> error;  // the chosen value cannot be read

 private:
  bool taken_ = false;
  bool exact_ = false;
  std::string foldedKey_;
};

// The innermost container being read; each level lies within the one before.
enum class Level { Top, Page, Media, Video, Transcode, Done };

// What the next value is read as. The media's own fields are in the order
// their errors are looked at, the tree reader's order, and match kMembers.
enum class Target {
  Skip,
  Page,
  Element,
  ID,
  DirectoryID,
  Filename,
  Size,
  DownloadURL,
  MD5Sum,
  Video,
  Transcode,
  PlaybackURL,
};

constexpr std::array<std::string_view, 7> kMembers = {"id",           "directory_id", "filename", "size",
                                                      "download_url", "md5sum",       "video"};

constexpr size_t memberOf(Target target) { return static_cast<size_t>(target) - static_cast<size_t>(Target::ID); }

// The text field each of kMembers fills; "size" and "video" are read otherwise.
constexpr std::array<std::string api::Media::*, kMembers.size()> kTextFields = {
    &api::Media::ID, &api::Media::DirectoryID, &api::Media::Filename,
    nullptr,         &api::Media::DownloadURL, &api::Media::MD5Sum,
    nullptr};

}  // namespace

class MediaPageDecoder::Reader {
 public:
  Reader();
  Result<void> write(std::span<const std::byte> data);
  Result<std::vector<api::Media>> finish();

  // The parser's events; each returns false to stop the parse.
  bool value(Kind kind, std::string_view text = {});
  bool key(std::string_view key);
  bool close();

 private:
  static const yajl_callbacks kEvents;
  static Reader& self(void* reader) { return *static_cast<Reader*>(reader); }

  bool fail(Error error);
  Error parserError();
  void readString(Kind kind, std::string_view text, std::string_view name, Choice& choice, std::string& field);
  void readSize(Kind kind, std::string_view text);
  bool openObject(Kind kind, std::string_view name, Choice& choice, Level inner, Choice& innerChoice);
  // After a value: the page's next value is an element, an object's waits for its name.
  void settle() { target_ = level_ == Level::Page ? Target::Element : Target::Skip; }

  struct ParserFree {
    void operator()(yajl_handle parser) const { yajl_free(parser); }
  };
  std::unique_ptr<yajl_handle_t, ParserFree> parser_;
  Level level_ = Level::Top;
  Target target_ = Target::Page;
  size_t skipDepth_ = 0;  // containers open inside a value being skipped
  size_t received_ = 0;   // bytes of the body so far
  bool sawText_ = false;  // anything but white space has arrived
  std::optional<Error> error_;
  std::vector<api::Media> page_;
  api::Media media_;  // the element being read
  std::array<Choice, kMembers.size()> memberChoices_;
  Choice transcodeChoice_;
  Choice playbackChoice_;
};

namespace {

std::string_view text(const unsigned char* bytes, size_t length) {
  return {reinterpret_cast<const char*>(bytes), length};
}

bool isJsonSpace(std::byte b) {
  return b == std::byte{' '} || b == std::byte{'\t'} || b == std::byte{'\n'} || b == std::byte{'\r'};
}

}  // namespace

// The number arrives as its text (no integer or double callback), so that
// the integer rules are the program's and no precision is lost on the way.
const yajl_callbacks MediaPageDecoder::Reader::kEvents = {
    .yajl_null = [](void* r) -> int { return self(r).value(Kind::Null); },
    .yajl_boolean = [](void* r, int) -> int { return self(r).value(Kind::Boolean); },
    .yajl_integer = nullptr,
    .yajl_double = nullptr,
    .yajl_number = [](void* r, const char* number, size_t length) -> int {
      return self(r).value(Kind::Number, {number, length});
    },
    .yajl_string = [](void* r, const unsigned char* string, size_t length) -> int {
      return self(r).value(Kind::String, text(string, length));
    },
    .yajl_start_map = [](void* r) -> int { return self(r).value(Kind::Object); },
    .yajl_map_key = [](void* r, const unsigned char* key, size_t length) -> int {
      return self(r).key(text(key, length));
    },
    .yajl_end_map = [](void* r) -> int { return self(r).close(); },
    .yajl_start_array = [](void* r) -> int { return self(r).value(Kind::Array); },
    .yajl_end_array = [](void* r) -> int { return self(r).close(); },
};

MediaPageDecoder::Reader::Reader() : parser_(yajl_alloc(&kEvents, nullptr, this)) {
  if (!parser_) throw std::bad_alloc();
  // The body's first value is the page; a service that sends more after it
  // is not read further. Strings stay checked for valid UTF-8.
  yajl_config(parser_.get(), yajl_allow_trailing_garbage, 1);
}

Result<void> MediaPageDecoder::Reader::write(std::span<const std::byte> data) {
  if (error_) return std::unexpected(*error_);
  // Counted past the page's end too: what follows it is not read, but a
  // service must not keep the transfer going for ever.
  received_ += data.size();
  if (received_ > kMaxPageBytes) {
    error_ = Error("the listing page is larger than 64 MiB");
    return std::unexpected(*error_);
  }
  if (level_ == Level::Done || data.empty()) return {};
  if (!sawText_) sawText_ = !std::ranges::all_of(data, isJsonSpace);
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (yajl_parse(parser_.get(), bytes, data.size()) != yajl_status_ok) {
    if (!error_) error_ = parserError();
    return std::unexpected(*error_);
  }
  return {};
}

Result<std::vector<api::Media>> MediaPageDecoder::Reader::finish() {
  if (error_) return std::unexpected(*error_);
  // The last value may still wait for a byte that ends it (a number) or
  // may never have been ended at all.
  if (level_ != Level::Done && sawText_ && yajl_complete_parse(parser_.get()) != yajl_status_ok) {
    if (!error_) error_ = parserError();
    return std::unexpected(*error_);
  }
  if (level_ != Level::Done) return std::unexpected(Error("unexpected end of JSON input"));
  return std::move(page_);
}

bool MediaPageDecoder::Reader::value(Kind kind, std::string_view text) {
  if (skipDepth_ > 0) {
    if (opens(kind)) ++skipDepth_;
    return true;
  }
  bool opened = false;
  switch (target_) {
    case Target::Skip:
      break;
    case Target::Page:
      if (kind == Kind::Array) {
        level_ = Level::Page;
        opened = true;
      } else if (kind == Kind::Null) {
        level_ = Level::Done;
      } else {
        return fail(Error("cannot read media page: " + kindName(kind) + ", expected an array"));
      }
      break;
    case Target::Element:
      if (kind == Kind::Object) {
        media_ = {};
        for (Choice& choice : memberChoices_) choice.reset();
        level_ = Level::Media;
        opened = true;
      } else if (kind == Kind::Null) {
        page_.emplace_back();
      } else {
        return fail(Error("cannot read media: " + kindName(kind) + ", expected an object"));
      }
      break;
    case Target::ID:
    case Target::DirectoryID:
    case Target::Filename:
    case Target::DownloadURL:
    case Target::MD5Sum: {
      size_t member = memberOf(target_);
      readString(kind, text, kMembers[member], memberChoices_[member], media_.*kTextFields[member]);
      break;
    }
    case Target::Size:
      readSize(kind, text);
      break;
    case Target::Video:
      opened = openObject(kind, "video", memberChoices_[memberOf(Target::Video)], Level::Video, transcodeChoice_);
      break;
    case Target::Transcode:
      opened = openObject(kind, "transcode", transcodeChoice_, Level::Transcode, playbackChoice_);
      break;
    case Target::PlaybackURL:
      readString(kind, text, "playback_url", playbackChoice_, media_.Video.Transcode.PlaybackURL);
      break;
  }
  if (opens(kind) && !opened) skipDepth_ = 1;
  settle();
  return true;
}

bool MediaPageDecoder::Reader::key(std::string_view key) {
  if (skipDepth_ > 0) return true;
  target_ = Target::Skip;
  switch (level_) {
    case Level::Media:
      // A name matches one member at most: no two differ only in case.
      for (size_t i = 0; i < kMembers.size(); ++i) {
        Match how = match(key, kMembers[i]);
        if (how == Match::None) continue;
        if (memberChoices_[i].offer(key, how)) {
          target_ = static_cast<Target>(static_cast<size_t>(Target::ID) + i);  // see memberOf
        }
        break;
      }
      break;
    case Level::Video:
      if (Match how = match(key, "transcode"); how != Match::None && transcodeChoice_.offer(key, how)) {
        target_ = Target::Transcode;
      }
      break;
    case Level::Transcode:
      if (Match how = match(key, "playback_url"); how != Match::None && playbackChoice_.offer(key, how)) {
        target_ = Target::PlaybackURL;
      }
      break;
    default:
      break;
  }
  return true;
}

bool MediaPageDecoder::Reader::close() {
  if (skipDepth_ > 0) {
    --skipDepth_;
    return true;
  }
  switch (level_) {
    case Level::Transcode:
      transcodeChoice_.error = playbackChoice_.error;
      level_ = Level::Video;
      break;
    case Level::Video:
      memberChoices_[memberOf(Target::Video)].error = transcodeChoice_.error;
      level_ = Level::Media;
      break;
    case Level::Media:
      for (const Choice& choice : memberChoices_) {
        if (choice.error) return fail(*choice.error);
      }
      if (auto bounded = checkBounds(media_); !bounded) return fail(bounded.error());
      // A size below zero would pass any "already complete" check and
      // poison the totals; the id tells which media the service got wrong.
      if (media_.Size < 0) {
        return fail(Error("media \"" + media_.ID + "\" has a negative size: " + std::to_string(media_.Size)));
      }
      page_.push_back(std::move(media_));
      level_ = Level::Page;
      break;
    case Level::Page:
      level_ = Level::Done;
      break;
    default:
      break;
  }
  settle();
  return true;
}

bool MediaPageDecoder::Reader::fail(Error error) {
  error_ = std::move(error);
  return false;
}

Error MediaPageDecoder::Reader::parserError() {
  struct TextFree {
    yajl_handle parser;
    void operator()(unsigned char* text) const { yajl_free_error(parser, text); }
  };
  std::unique_ptr<unsigned char, TextFree> owned(yajl_get_error(parser_.get(), 0, nullptr, 0), TextFree{parser_.get()});
  std::string message = owned ? reinterpret_cast<const char*>(owned.get()) : "invalid JSON";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return Error(std::move(message));
}

void MediaPageDecoder::Reader::readString(Kind kind, std::string_view text, std::string_view name, Choice& choice,
                                          std::string& field) {
  if (kind == Kind::String) {
    field.assign(text);
    if (!utf8::isWellFormed(text)) choice.error = notUtf8(name);
  } else if (kind == Kind::Null) {
    field.clear();
  } else {
    choice.error = wrongType(name, kind, "a string");
  }
}

void MediaPageDecoder::Reader::readSize(Kind kind, std::string_view text) {
  Choice& choice = memberChoices_[memberOf(Target::Size)];
  if (kind == Kind::Null) {
    media_.Size = 0;
  } else if (kind != Kind::Number) {
    choice.error = wrongType("size", kind, "an integer");
  } else if (auto size = readInteger("size", text)) {
    media_.Size = *size;
  } else {
    choice.error = size.error();
  }
}

// A member that holds an object or null: "video", or "transcode" within it.
// Either way the playback URL below it starts over, as the member is read anew.
bool MediaPageDecoder::Reader::openObject(Kind kind, std::string_view name, Choice& choice, Level inner,
                                          Choice& innerChoice) {
  media_.Video.Transcode.PlaybackURL.clear();
  if (kind == Kind::Object) {
    innerChoice.reset();
    level_ = inner;
    return true;
  }
  if (kind != Kind::Null) choice.error = wrongType(name, kind, "an object");
  return false;
}

MediaPageDecoder::MediaPageDecoder() : reader_(std::make_unique<Reader>()) {}
MediaPageDecoder::~MediaPageDecoder() = default;

Result<void> MediaPageDecoder::write(std::span<const std::byte> data) { return reader_->write(data); }

Result<std::vector<api::Media>> MediaPageDecoder::finish() { return reader_->finish(); }

}  // namespace pixmora
