/*
 * Turns the argument list into a filled TCliOptions or a single error text. The first argument has
 * to be the command; one loop then sorts the rest into options and input names, with small parsers
 * that accept a value only if the whole string fits. Rules that involve several options are
 * checked after the loop, so the options may come in any order. Parsing stops at the first error,
 * and Error is written only when the result is false.
 */
#include "cli/CliOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>

namespace {
// "K/N" with 0 <= K < N.
bool ParseShard(const std::string& s, int64_t& k, int64_t& n) {
  // "0/4" to "3/4" pass and "4/4" fails. k and n may already be overwritten when the result is
  // false, so the caller must not go on with them.
  const size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  const char* end = s.data() + s.size();
  const auto [p1, e1] = std::from_chars(s.data(), s.data() + slash, k);
  const auto [p2, e2] = std::from_chars(s.data() + slash + 1, end, n);
  // from_chars stops quietly at the first character it cannot use, so both end pointers are
  // compared: "1x/4" and "1/4x" fail.
  return e1 == std::errc() && e2 == std::errc() && p1 == s.data() + slash && p2 == end && slash > 0 &&
         k >= 0 && n >= 1 && k < n && n <= 1000000;
}

bool ParseInt(const std::string& s, int lo, int hi, int& out) {
  int v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text such as "90x" fails on the end pointer, an empty string or a number too big for int on
  // the error code. out is set only after all tests, so a refused value leaves the default in
  // place.
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// "512M", "2G", "800K" or plain bytes.
bool ParseSize(std::string s, int64_t& out) {
  int shift = 0;
  if (!s.empty()) {
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(s.back())));
    // An unknown suffix leaves shift at 0 and stays in the string, where the end pointer test
    // below refuses it.
    shift = u == 'K' ? 10 : u == 'M' ? 20 : u == 'G' ? 30 : 0;
    if (shift) s.pop_back();
  }
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A lone "K" is empty once its suffix is removed. Comparing with INT64_MAX >> shift before
  // shifting keeps the result from overflowing: with G the number may be at most 8589934591.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v <= 0 || v > (INT64_MAX >> shift))
    return false;
  // "2G" is 2 << 30, or 2147483648.
  out = v << shift;
  return true;
}

// Names are matched exactly, case included. The help and version switches appear here as well
// because the first argument is read only as a command; any other option in that place is an
// unknown command.
TCliCommand CommandOf(const std::string& s) {
  if (s == "negative") return TCliCommand::Negative;
  if (s == "gray" || s == "grey") return TCliCommand::Gray;
  if (s == "convert") return TCliCommand::Convert;
  if (s == "info") return TCliCommand::Info;
  if (s == "formats") return TCliCommand::Formats;
  if (s == "help" || s == "-h" || s == "--help") return TCliCommand::Help;
  if (s == "--version") return TCliCommand::Version;
  return TCliCommand::None;
}
} // namespace

const char* CliVersion() {
  return "quillmark-cli 0.1.0";
}

const char* CliUsage() {
  // The defaults and limits in this text are plain words: the defaults of TCliOptions and the
  // ranges checked in ParseCliOptions have to be changed along with them.
  return "usage: quillmark-cli COMMAND [OPTIONS] ARGS\n"
         "\n"
         "commands:\n"
         "  negative FILE|FOLDER...  invert the colours of every image\n"
         "  gray FILE|FOLDER...      convert every image to grey\n"
         "  convert IN OUT           load IN and save it as OUT (format from OUT's extension)\n"
         "  info FILE|FOLDER...      format, size, pixel format, resolution and metadata\n"
         "  formats                  the known file formats\n"
         "\n"
         "options:\n"
         "  -o, --output DIR   write results into DIR under the same name (default: over each file)\n"
         "  -q, --quality N    JPEG quality 1-100 (default 80)\n"
         "      --format EXT   write EXT files instead of each input's own format\n"
         "  -j, --jobs N       files processed in parallel (default: number of cores)\n"
         "      --json         info, formats: JSON on standard output\n"
         "      --quiet        no progress line\n"
         "      --allow-damaged  write over an input that loaded with damaged data\n"
         "      --memory SIZE  memory the images in flight may take, e.g. 2G (default: half of RAM)\n"
         "      --max-pixels N larger images fail (default 2147483648)\n"
         "      --lossless     negative, gray: JPEG files on their DCT coefficients, nothing lost;\n"
         "                     other files are decoded and re-encoded, with a note\n"
         "      --lossless=strict  the same, but other files fail\n"
         "      --files-from FILE  negative, gray: also the names in FILE, one a line (-: standard input)\n"
         "  -0, --null         the --files-from list is separated by NUL bytes (find -print0)\n"
         "      --journal FILE append one JSON line per file to FILE (safe for several processes)\n"
         "      --resume       skip the files the journal records as done and still in place\n"
         "      --json-lines   one JSON line per file on standard output\n"
         "      --shard K/N    take part K (0 to N-1) of the files split into N parts\n"
         "  -h, --help         this text\n"
         "      --version      the version\n"
         "\n"
         "Folders are read one level deep: every file whose content or extension is a known\n"
         "image format, hidden files and videos excepted.\n"
         "Exit status: 0 every file succeeded, 1 some failed, 2 usage error.\n";
}

bool ParseCliOptions(const std::vector<std::string>& Args, TCliOptions& O, std::string& Error) {
  // Starting from a fresh record keeps inputs and flags of an earlier call out of this one.
  O = TCliOptions{};
  if (Args.empty()) {
    Error = "no command given";
    return false;
  }
  size_t i = 0;
  O.Command = CommandOf(Args[0]);
  if (O.Command == TCliCommand::None) {
    Error = "unknown command '" + Args[0] + "'";
    return false;
  }
  ++i;
  bool onlyInputs = false;
  // Takes the argument after the option and moves the shared index onto it, so the loop's own
  // increment then steps past it. The value is taken whatever it looks like: "-o -q" makes "-q"
  // the output folder.
  auto value = [&](const std::string& name, std::string& out) {
    if (i + 1 >= Args.size()) {
      Error = "option " + name + " needs a value";
      return false;
    }
    out = Args[++i];
    return true;
  };
  for (; i < Args.size(); ++i) {
    const std::string& a = Args[i];
    // A lone "-" and an empty argument count as inputs, and after "--" so do names that begin with
    // a dash.
    if (onlyInputs || a.empty() || a[0] != '-' || a == "-") {
      O.Inputs.push_back(a);
      continue;
    }
    std::string v;
    // rfind with position 0 is a test for a prefix. A bare "-j" or "-q" has only two characters
    // and goes on to the branches below, while "-quiet" lands here and fails with the value
    // "uiet".
    if ((a.rfind("-j", 0) == 0 || a.rfind("-q", 0) == 0) && a.size() > 2) {
      // -j4, -q90: the value attached to the short option
      const std::string name = a.substr(0, 2);
      v = a.substr(2);
      // The old flag is kept in the expression so that a later -j4 does not undo an earlier -q90.
      O.QualityGiven = O.QualityGiven || name == "-q";
      if (name == "-j" ? !ParseInt(v, 1, 1024, O.Jobs) : !ParseInt(v, 1, 100, O.Quality)) {
        Error = "bad value in '" + a + "'";
        return false;
      }
    } else if (a == "--") {
      onlyInputs = true;
    } else if (a == "-h" || a == "--help") {
      // The command is replaced but the loop runs on, so a later bad option still is an error, and
      // of -h and --version the last one wins.
      O.Command = TCliCommand::Help;
    } else if (a == "--version") {
      O.Command = TCliCommand::Version;
    } else if (a == "-o" || a == "--output") {
      if (!value(a, O.OutputDir)) return false;
    } else if (a == "-q" || a == "--quality") {
      if (!value(a, v)) return false;
      O.QualityGiven = true;
      if (!ParseInt(v, 1, 100, O.Quality)) {
        Error = "quality must be a whole number from 1 to 100, not '" + v + "'";
        return false;
      }
    } else if (a == "--format") {
      if (!value(a, v)) return false;
      // ".PNG" and "png" both end as "png"; a lone "." is left empty and refused below.
      if (!v.empty() && v[0] == '.') v.erase(0, 1);
      std::transform(v.begin(), v.end(), v.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (v.empty()) {
        Error = "--format needs an extension such as png";
        return false;
      }
      O.Format = v;
    } else if (a == "-j" || a == "--jobs") {
      if (!value(a, v)) return false;
      if (!ParseInt(v, 1, 1024, O.Jobs)) {
        Error = "jobs must be a whole number from 1 to 1024, not '" + v + "'";
        return false;
      }
    } else if (a == "--json") {
      O.Json = true;
    } else if (a == "--quiet") {
      O.Quiet = true;
    } else if (a == "--lossless" || a == "--lossless=strict") {
      // When both forms are given, the later one counts.
      O.Lossless = a == "--lossless" ? TCliLossless::FallBack : TCliLossless::Strict;
    } else if (a == "--allow-damaged") {
      O.AllowDamaged = true;
    } else if (a == "--memory") {
      if (!value(a, v)) return false;
      // ParseSize refuses 0, so the default 0 can only mean that the option was not given.
      if (!ParseSize(v, O.Memory)) {
        Error = "memory must be a size such as 512M or 2G, not '" + v + "'";
        return false;
      }
    } else if (a == "--max-pixels") {
      if (!value(a, v)) return false;
      // The size suffixes work here too and are binary: "1K" means 1024 pixels.
      if (!ParseSize(v, O.MaxPixels)) {
        Error = "max-pixels must be a positive number, not '" + v + "'";
        return false;
      }
    } else if (a == "--files-from") {
      if (!value(a, O.FilesFrom)) return false;
      // An empty name has to be refused here because the checks after the loop read an empty
      // FilesFrom as an option not given.
      if (O.FilesFrom.empty()) {
        Error = "--files-from needs a file name, or - for standard input";
        return false;
      }
    } else if (a == "-0" || a == "--null") {
      O.NulSeparated = true;
    } else if (a == "--journal") {
      if (!value(a, O.Journal)) return false;
      // Refused for the same reason: an empty Journal means that there is none.
      if (O.Journal.empty()) {
        Error = "--journal needs a file name";
        return false;
      }
    } else if (a == "--resume") {
      O.Resume = true;
    } else if (a == "--json-lines") {
      O.JsonLines = true;
    } else if (a == "--shard") {
      if (!value(a, v)) return false;
      // A parsed shard has a count of at least 1, so ShardCount > 0 later tells that the option
      // was used.
      if (!ParseShard(v, O.ShardIndex, O.ShardCount)) {
        Error = "shard must be K/N with K from 0 to N-1, not '" + v + "'";
        return false;
      }
    } else {
      Error = "unknown option '" + a + "'";
      return false;
    }
  }
  // Help and version skip the checks below, so "convert --help" works without any names.
  if (O.Command == TCliCommand::Help || O.Command == TCliCommand::Version) return true;
  if (O.Lossless != TCliLossless::Off && O.Command != TCliCommand::Negative &&
      O.Command != TCliCommand::Gray) {
    Error = "--lossless applies to negative and gray only";
    return false;
  }
  const bool batch = O.Command == TCliCommand::Negative || O.Command == TCliCommand::Gray;
  // An option meant only for the batch commands has to be added to both this condition and its
  // message, or the other commands accept it without a word.
  if (!batch && (!O.FilesFrom.empty() || O.NulSeparated || !O.Journal.empty() || O.Resume || O.JsonLines ||
                 O.ShardCount > 0)) {
    Error = "--files-from, -0, --journal, --resume, --json-lines and --shard apply to negative and gray only";
    return false;
  }
  // These two checks follow the batch test, so "info --resume" is told about the command and not
  // about a missing journal.
  if (O.NulSeparated && O.FilesFrom.empty()) {
    Error = "-0 applies to the --files-from list";
    return false;
  }
  if (O.Resume && O.Journal.empty()) {
    Error = "--resume needs --journal FILE";
    return false;
  }
  switch (O.Command) {
  case TCliCommand::Negative:
  case TCliCommand::Gray:
    // A list can stand in for names on the command line; whether it holds any is not known yet at
    // this point.
    if (O.Inputs.empty() && O.FilesFrom.empty()) {
      Error = "no files or folders given";
      return false;
    }
    break;
  case TCliCommand::Info:
    if (O.Inputs.empty()) {
      Error = "no files or folders given";
      return false;
    }
    break;
  case TCliCommand::Convert:
    if (O.Inputs.size() != 2) {
      Error = "convert takes exactly two names: IN OUT";
      return false;
    }
    break;
  case TCliCommand::Formats:
    if (!O.Inputs.empty()) {
      Error = "formats takes no arguments";
      return false;
    }
    break;
  // None, Help and Version have already returned above, so no command reaches this case.
  default:
    break;
  }
  return true;
}
