// Subtitles of the FFmpeg set, read as text without FFmpeg's subtitle decoders: plain text (SRT)
// with its "<...>" tags removed, and SSA/ASS dialogue with override blocks and tags removed and
// "\N" turned into a line break.
#include <cstring>
#include <new>
#include <string>

#include "ozm_decoder/ffmpeg_dec.h"
#include "ozm_decoder/ffmpeg_dec_internal.h"

namespace {

char *finish(const std::string &text, int32_t *length) {
  auto *out = new (std::nothrow) char[text.size() + 1];
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  if (length != nullptr) *length = int32_t(text.size());
  return out;
}

// Position just after the n-th comma of line, or npos when it has fewer.
size_t after_comma(const std::string &line, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = line.find(',', at);
    if (at == std::string::npos) return at;
    ++at;
  }
  return at;
}

// The dialogue text without "{...}" blocks and, outside them, "<...>" tags; "\N" becomes CR LF.
void clean_dialogue(const std::string &text, std::string *out) {
  int braces = 0;
  bool tag = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (braces > 0) {
      if (c == '}')
        --braces;
      else if (c == '{')
        ++braces;
      continue;
    }
    if (tag) {
      if (c == '>') tag = false;
      continue;
    }
    if (c == '{') {
      braces = 1;
    } else if (c == '<') {
      tag = true;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'N') {
      out->append("\r\n");
      ++i;
    } else {
      out->push_back(c);
    }
  }
}

// One dialogue line: text after `text_comma` commas, the style after `style_comma` commas. False
// ends the packet (too few commas, or a picture style).
bool take_line(const std::string &line, int text_comma, int style_comma, std::string *out) {
  size_t text = after_comma(line, text_comma);
  if (text == std::string::npos) return false;
  size_t style = after_comma(line, style_comma);
  if (line.compare(style, 5, "image") == 0) return false;
  clean_dialogue(line.substr(text), out);
  return true;
}

}  // namespace

char *subtitle_plain_text(const uint8_t *data, int32_t size, int32_t *length) {
  if (data == nullptr || size <= 0) return nullptr;
  std::string text;
  text.reserve(size_t(size));
  bool tag = false;
  for (int32_t i = 0; i < size; ++i) {
    char c = char(data[i]);
    if (c == '\0') break;
    if (tag) {
      if (c == '>') tag = false;
    } else if (c == '<') {
      tag = true;  // without its '>' the rest is dropped
    } else {
      text.push_back(c);
    }
  }
  return finish(text, length);
}

char *subtitle_ssa_text(const uint8_t *data, int32_t size, int32_t *length) {
  if (data == nullptr || size < 10) return nullptr;
  std::string packet(reinterpret_cast<const char *>(data), size_t(size));
  packet.resize(std::strlen(packet.c_str()));
  std::string out;
  if (packet.compare(0, 8, "Dialogue") != 0) {
    // A Matroska packet: ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text.
    if (!take_line(packet, 8, 2, &out)) return nullptr;
    return finish(out, length);
  }
  // A run of "Dialogue: Marked,Start,End,Style,Name,MarginL,MarginR,MarginV,Effect,Text" lines,
  // each starting at the next "Dialogue".
  size_t at = 0;
  while (at < packet.size()) {
    size_t next = packet.find("Dialogue", at + 8);
    std::string line = packet.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (line.compare(0, 8, "Dialogue") != 0) break;
    if (!take_line(line, 9, 3, &out)) break;
    if (next == std::string::npos) break;
    at = next;
  }
  return finish(out, length);
}

mif_subtitle_frame *ffmpeg_dec_decode_next_subtitle_frame(mif_handle *h, mif_packet *p) {
  auto *d = static_cast<ffmpeg_dec *>(h);
  if (d == nullptr || p == nullptr || d->subtitle_stream == nullptr || p->data == nullptr) {
    return nullptr;
  }
  const AVCodecID id = d->subtitle_stream->codecpar->codec_id;
  int32_t length = 0;
  char *text = nullptr;
  if (id == AV_CODEC_ID_TEXT || id == AV_CODEC_ID_SUBRIP) {
    text = subtitle_plain_text(p->data, p->size, &length);
  } else if (id == AV_CODEC_ID_SSA || id == AV_CODEC_ID_ASS) {
    text = subtitle_ssa_text(p->data, p->size, &length);
  }
  if (text == nullptr) return nullptr;
  auto *frame = new (std::nothrow) mif_subtitle_frame{};
  if (frame == nullptr) {
    delete[] text;
    return nullptr;
  }
  const AVRational base = d->subtitle_stream->time_base;
  int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  frame->text = text;
  frame->length = length;
  frame->pts = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, base, AVRational{1, 1000000});
  // The packet's length is the cue's: Matroska and the text demuxers give every cue its end.
  frame->end = OZM_SUBTITLE_NO_END;
  if (ts != AV_NOPTS_VALUE && p->duration > 0)
    frame->end = av_rescale_q(ts + p->duration, base, AVRational{1, 1000000});
  return frame;
}

void mif_subtitle_frame_free(mif_subtitle_frame *frame) {
  if (frame == nullptr) return;
  delete[] frame->text;
  delete frame;
}
