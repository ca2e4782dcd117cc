// Responder: the one answer to a page's call.
#include "shell/shell.hpp"

#include <atomic>

namespace quarn::shell {

struct Responder::State {
  std::function<void(Result<json>)> send;
  std::atomic<bool> done{false};
  // Runs once the last Responder copy is gone; a call nobody answered is then rejected, when a
  // sender exists.
  ~State() {
    if (!done.exchange(true) && send) send(fail("the command produced no answer"));
  }
};

Responder::Responder(std::function<void(Result<json>)> send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Responder::answer(Result<json> result) const {
  // Without state nothing is sent; the exchange admits only the first answer, even from several
  // threads.
  if (!state_ || state_->done.exchange(true)) return;
  state_->send(std::move(result));
}
void Responder::resolve(json value) const { answer(std::move(value)); }
void Responder::reject(std::string text) const { answer(fail(std::move(text))); }

}  // namespace quarn::shell
