#pragma once
// What can go wrong in the viewer itself: decoding, picture files and scripted actions.
#include <string>

#include "core/support/error.hpp"

namespace vazodizovo::dev {

class ViewerError : public Error {
  public:
    enum class Case { decoderUnavailable, noPicture, pictureFile, badAction };

    static ViewerError decoderUnavailable(const std::string& why);
    static ViewerError noPicture();
    static ViewerError pictureFile(const std::string& path, const std::string& why);
    static ViewerError badAction(const std::string& action, const std::string& why);

    Case kind() const noexcept { return case_; }

  private:
    ViewerError(Case c, std::string text) : Error(std::move(text)), case_(c) {}
    Case case_;
};

}  // namespace vazodizovo::dev
