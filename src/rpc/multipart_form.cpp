/*
 * Parses a multipart/form-data body in one pass over a view of it, driven by the parser class.
 * skipPreamble finds the first delimiter and learns the line ending. For each part, readHeaders,
 * readContent and addPart then run in turn until readContent sees the close delimiter. Part
 * contents stay views into the body until addPart copies them into form values, in-memory files or
 * spill files. Budgets for parts, header lines, text bytes and in-memory file bytes are counted
 * across the whole body, and exceeding any of them fails the parse with the same too-large error.
 */
#include "rpc/multipart_form.h"

#include <cctype>

#include <fmt/format.h>

#include "rpc/media_type.h"

namespace pelk::rpc {
namespace {

bool isLWSP(char c) { return c == ' ' || c == '\t'; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isLWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isLWSP(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// RFC 7578 forbids using directory information of a file name.
std::string baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

Error tooLarge() { return Error("multipart: message too large"); }

class parser {
 public:
  parser(std::string_view body, std::string_view boundary, const MultipartLimits& limits)
      : body_(body), dash_(fmt::format("--{}", boundary)), limits_(limits) {
    memLeft_ = limits.maxMemory;
    // Text values may use the memory budget plus the extra, e.g. 32 MiB + 10 MiB = 42 MiB with the
    // default limits.
    valueLeft_ = limits.maxMemory + limits.maxValueExtra;
  }

  Result<MultipartForm> Run() {
    if (dash_.size() == 2) return Fail("multipart: boundary is empty");
    auto first = skipPreamble();
    if (!first) return tl::unexpected(first.error());
    // A body whose first delimiter is the close delimiter yields an empty form.
    if (!*first) return std::move(form_);  // only a close delimiter
    while (true) {
      // Counted before a part is read, so with maxParts 1000 the 1001st part fails.
      if (++parts_ > limits_.maxParts) return Fail(tooLarge());
      auto headers = readHeaders();
      if (!headers) return tl::unexpected(headers.error());
      auto content = readContent();
      if (!content) return tl::unexpected(content.error());
      if (auto s = addPart(*headers, *content); !s) return tl::unexpected(s.error());
      if (done_) return std::move(form_);
    }
  }

 private:
  using partHeaders = std::map<std::string, std::string>;

  std::string_view nextLine() {
    size_t nl = body_.find('\n', pos_);
    // The last line may lack a newline, and then it runs to the end of the body.
    size_t end = nl == std::string_view::npos ? body_.size() : nl + 1;
    std::string_view line = body_.substr(pos_, end - pos_);
    pos_ = end;
    return line;
  }

  // Whether the line begins with "--boundary"; `rest` is what follows.
  static bool afterDelimiter(std::string_view line, std::string_view dash, std::string_view& rest) {
    // The line keeps its ending, so `rest` ends with the newline when there is one.
    if (line.substr(0, dash.size()) != dash) return false;
    rest = line.substr(dash.size());
    return true;
  }

  // Finds the first delimiter; false when the body holds only the close delimiter.
  Result<bool> skipPreamble() {
    while (pos_ < body_.size()) {
      std::string_view rest;
      if (!afterDelimiter(nextLine(), dash_, rest)) continue;
      if (rest.substr(0, 2) == "--") {
        // A close delimiter followed by other text is treated as preamble and skipped.
        std::string_view tail = trim(rest.substr(2));
        if (tail.empty()) return false;
        continue;
      }
      while (!rest.empty() && isLWSP(rest.front())) rest.remove_prefix(1);
      // The first usable delimiter fixes nl_, which readContent then expects before every later
      // delimiter; a delimiter followed by other text is passed over.
      if (rest == "\r\n") {
        nl_ = "\r\n";
        return true;
      }
      if (rest == "\n") {
        nl_ = "\n";
        return true;
      }
    }
    // Reaching the end without a usable delimiter is an error, and so is an empty body.
    return Fail("multipart: NextPart: EOF");
  }

  Result<partHeaders> readHeaders() {
    partHeaders headers;
    std::string discard;  // continuation lines of a repeated header, which is not kept
    std::string* last = nullptr;
    while (true) {
      if (pos_ >= body_.size()) return Fail("multipart: unexpected EOF in part headers");
      std::string_view line = nextLine();
      // Every header line must end in a newline, so a body that stops inside the headers fails.
      if (line.empty() || line.back() != '\n') return Fail("multipart: unexpected EOF in part headers");
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The blank line ends the headers.
      if (line.empty()) return headers;
      if (isLWSP(line.front())) {
        // A folded continuation of the previous header.
        if (last == nullptr) return Fail("multipart: malformed MIME header initial line");
        *last += ' ';
        *last += trim(line);
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return Fail(fmt::format("multipart: malformed MIME header line: {}", line));
      }
      // Header lines are counted over all parts together, without continuation lines.
      if (++headerCount_ > limits_.maxHeaders) return Fail(tooLarge());
      std::string key = toLower(trim(line.substr(0, colon)));
      auto [it, fresh] = headers.emplace(std::move(key), std::string(trim(line.substr(colon + 1))));
      // When a name repeats, the first value is kept and continuation lines of the repeat go to
      // `discard`.
      last = fresh ? &it->second : &discard;
    }
  }

  // The part's content up to the next delimiter; sets done_ at the close delimiter.
  Result<std::string_view> readContent() {
    // The newline before a delimiter belongs to the delimiter, so it is not part of the content.
    std::string marker = nl_ + dash_;
    size_t from = pos_;
    while (true) {
      size_t at = body_.find(marker, from);
      if (at == std::string_view::npos) return Fail("multipart: unexpected EOF");
      std::string_view rest = body_.substr(at + marker.size());
      // At the close delimiter anything after it is ignored and pos_ moves to the end of the body.
      if (rest.substr(0, 2) == "--") {
        std::string_view content = body_.substr(pos_, at - pos_);
        done_ = true;
        pos_ = body_.size();
        return content;
      }
      size_t skip = 0;
      while (skip < rest.size() && isLWSP(rest[skip])) ++skip;
      // A delimiter may be followed by spaces or tabs before the line ending.
      if (rest.substr(skip, nl_.size()) == nl_) {
        std::string_view content = body_.substr(pos_, at - pos_);
        // The next part's headers begin right after the delimiter line.
        pos_ = at + marker.size() + skip + nl_.size();
        return content;
      }
      // "--boundary" followed by other text is part of the content.
      from = at + 1;
    }
  }

  Status addPart(const partHeaders& headers, std::string_view content) {
    std::string name;
    std::string filename;
    if (auto it = headers.find("content-disposition"); it != headers.end()) {
      // A Content-Disposition that fails to parse or is not form-data leaves the name empty, so
      // the part is dropped.
      if (auto d = ParseMediaType(it->second); d && d->type == "form-data") {
        if (auto n = d->params.find("name"); n != d->params.end()) name = n->second;
        if (auto f = d->params.find("filename"); f != d->params.end() && !f->second.empty()) {
          filename = baseName(f->second);
        }
      }
    }
    // Dropped parts still count toward maxParts and maxHeaders.
    if (name.empty()) return Ok();  // not a form field

    auto size = static_cast<int64_t>(content.size());
    // A part whose filename parameter is missing or empty is stored as a text value.
    if (filename.empty()) {
      valueLeft_ -= size;
      // Text bytes are charged only to valueLeft_, e.g. a 5 MiB value leaves 37 of the default 42
      // MiB.
      if (valueLeft_ < 0) return Fail(tooLarge());
      form_.values[name].emplace_back(content);
      return Ok();
    }

    FormFile file;
    file.FileName = std::move(filename);
    if (auto it = headers.find("content-type"); it != headers.end()) file.MimeType = it->second;
    // A file larger than the remaining memory budget goes to a spill file and charges neither
    // budget. A smaller file charges both budgets, so in-memory files also shrink what text values
    // may use.
    if (size > memLeft_) {
      auto spill = common::TempFile::Create();
      if (!spill) return Fail(Error::Wrap("multipart: spill file to disk", spill.error()));
      if (auto s = (*spill)->Append(content); !s) return Fail(Error::Wrap("multipart: spill file to disk", s.error()));
      file.spill = std::move(*spill);
    } else {
      file.content.assign(content);
      memLeft_ -= size;
      valueLeft_ -= size;
    }
    form_.files[name].push_back(std::move(file));
    return Ok();
  }

  std::string_view body_;
  std::string dash_;
  std::string nl_ = "\r\n";
  // Holds a reference, so the limits must outlive the parser; the argument to ParseMultipart does,
  // since the parser lives only within that call.
  const MultipartLimits& limits_;
  size_t pos_ = 0;
  bool done_ = false;
  int parts_ = 0;
  int headerCount_ = 0;
  int64_t memLeft_;
  int64_t valueLeft_;
  MultipartForm form_;
};

}  // namespace

Result<std::string> FormFile::Read() const {
  // Spilled data is read back from disk, and that read can fail; in-memory data is returned as a
  // copy.
  if (spill) return spill->ReadAll();
  return content;
}

Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary, const MultipartLimits& limits) {
  return parser(body, boundary, limits).Run();
}

}  // namespace pelk::rpc
