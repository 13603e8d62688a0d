#include "voice/speech_recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace kivo {

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct ModelFiles {
  std::filesystem::path acoustic, language, dictionary;
};

ModelFiles modelFiles(const std::filesystem::path& folder) {
  return {folder / "en-us", folder / "en-us.lm.bin", folder / "cmudict-en-us.dict"};
}

}  // namespace

std::filesystem::path defaultSpeechModelFolder() { return "/usr/share/pocketsphinx/model/en-us"; }

std::optional<std::string> supportedSpeechLocale(const std::string& locale) {
  // The language is what comes before the territory, codeset or modifier.
  const std::string language = lowered(locale.substr(0, locale.find_first_of("_-.@")));
  // The untranslated C locale is English.
  if (language == "en" || language == "c" || language == "posix") return std::string("en-US");
  return std::nullopt;
}

std::string currentLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

bool isSpeechModelInstalled(const std::string& locale, const std::filesystem::path& modelFolder) {
  if (supportedSpeechLocale(locale) != "en-US") return false;
  const ModelFiles files = modelFiles(modelFolder);
  std::error_code ec;
  return std::filesystem::is_regular_file(files.acoustic / "mdef", ec) &&
         std::filesystem::is_regular_file(files.language, ec) &&
         std::filesystem::is_regular_file(files.dictionary, ec);
}

std::unique_ptr<SpeechRecognizer> SpeechRecognizer::open(const std::filesystem::path& modelFolder,
                                                         std::string* error) {
  static std::once_flag quiet;
  // The decoder's own chatter would fill the application's standard error.
  std::call_once(quiet, [] { err_set_logfp(nullptr); });
  const ModelFiles files = modelFiles(modelFolder);
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acoustic.c_str(), "-lm",
                  files.language.c_str(), "-dict", files.dictionary.c_str(), "-samprate", "16000",
                  "-logfn", "/dev/null", static_cast<char*>(nullptr));
  if (config == nullptr) {
    if (error != nullptr) *error = "the speech model's settings were refused";
    return nullptr;
  }
  std::unique_ptr<SpeechRecognizer> recognizer(new SpeechRecognizer());
  recognizer->decoder_ = ps_init(config);
  cmd_ln_free_r(config);
  if (recognizer->decoder_ == nullptr) {
    if (error != nullptr) *error = "the speech model could not be loaded";
    return nullptr;
  }
  return recognizer;
}

SpeechRecognizer::~SpeechRecognizer() {
  if (decoder_ != nullptr) {
    if (inUtterance_) ps_end_utt(decoder_);
    ps_free(decoder_);
  }
}

bool SpeechRecognizer::process(const std::int16_t* samples, std::size_t count, const Emit& emit) {
  if (!inUtterance_) {
    if (ps_start_utt(decoder_) < 0) return false;
    inUtterance_ = true;
    wasInSpeech_ = false;
    provisional_.clear();
  }
  if (ps_process_raw(decoder_, samples, count, FALSE, FALSE) < 0) return false;
  const bool inSpeech = ps_get_in_speech(decoder_) != 0;
  if (inSpeech) {
    wasInSpeech_ = true;
    const char* hyp = ps_get_hyp(decoder_, nullptr);
    if (hyp != nullptr && *hyp != '\0' && provisional_ != hyp) {
      provisional_ = hyp;
      emit(TranscriptUpdate{provisional_, false});
    }
  } else if (wasInSpeech_) {
    return endUtterance(emit);
  }
  return true;
}

bool SpeechRecognizer::finish(const Emit& emit) { return !inUtterance_ || endUtterance(emit); }

bool SpeechRecognizer::endUtterance(const Emit& emit) {
  inUtterance_ = false;
  wasInSpeech_ = false;
  provisional_.clear();
  if (ps_end_utt(decoder_) < 0) return false;
  const char* hyp = ps_get_hyp(decoder_, nullptr);
  if (hyp != nullptr && *hyp != '\0') emit(TranscriptUpdate{hyp, true});
  return true;
}

}  // namespace kivo
