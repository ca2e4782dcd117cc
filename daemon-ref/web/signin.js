// Signing a window in: only the Quarn app can get a login code for this page.
(function () {
  const ipc = window.__QUARN_IPC__;
  const title = document.getElementById('signin-title');
  const status = document.getElementById('signin-status');
  const again = document.getElementById('signin-again');
  const hasBridge = ipc && typeof ipc.invoke === 'function';

  function signIn() {
    if (!hasBridge) {
      // Only the app can sign a window in: a plain browser gets nothing.
      status.textContent = 'Open Quarn to see your sessions: this page signs in through the app.';
      again.hidden = true;
      return;
    }
    title.textContent = 'Signing in…';
    again.hidden = true;
    ipc.invoke('sign_in', {}).catch((e) => {
      title.textContent = 'Not signed in';
      status.textContent = `Quarn couldn't sign this window in: ${e}`;
      again.hidden = false;
    });
  }

  again.addEventListener('click', signIn);
  if (again.hidden) signIn();
  else if (!hasBridge) signIn();
})();
