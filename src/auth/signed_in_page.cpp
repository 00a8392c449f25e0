// The page that the redirect listener shows in the browser after a sign-in
// or a sign-out: self-contained, no script, our own logo mark.
#include "auth/flows.h"

namespace pixmora {

// The text is a compile-time constant with static storage, so the view is valid for as long as the
// program runs, and listener threads can read it at the same time without a lock. The caller owns
// nothing and frees nothing.
std::string_view signedInPage() {
  // Quotes and line breaks stand for themselves up to the closing html delimiter. The doctype
  // follows the opening parenthesis directly, so no blank line comes before it. The logo is inline
  // SVG and is drawn without a network; the text falls back to sans-serif when the web font cannot
  // be loaded.
  static constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pixmora Exporter</title>
<link rel="icon" type="image/png" href="https://cdn.pixmora.com/images/favicon-32.png">
<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin>
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Montserrat:wght@400;600&display=swap">
<style>
  html, body {
    margin: 0;
    padding: 0;
    height: 100%;
  }

  body {
    font-family: "Montserrat", sans-serif;
    color: #2d264b;
    background-color: #f5f5f5;
    -webkit-font-smoothing: antialiased;
  }

  main {
    box-sizing: border-box;
    min-height: 100%;
    padding: 64px;
    text-align: center;
  }

  figure {
    margin: 0 0 24px 0;
  }

  figure svg {
    display: inline-block;
    width: 48px;
    height: 48px;
    fill: #1fc862;
    user-select: none;
    -webkit-user-select: none;
  }

  h1 {
    margin: 0 0 8px 0;
    font-size: 24px;
    font-weight: 600;
    line-height: 1em;
  }

  p {
    margin: 0;
    font-size: 14px;
    line-height: 1.5em;
    color: #4e4e4e;
  }
</style>
</head>
<body>
<main>
  <figure aria-hidden="true">
    <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" focusable="false">
      <path fill-rule="evenodd" d="M1 12a11 11 0 1 0 22 0a11 11 0 1 0 -22 0zM2.8 12a9.2 9.2 0 1 1 18.4 0a9.2 9.2 0 1 1 -18.4 0zM12 8.8L14.95 3.92L19.22 7.33L15.28 9.54zM14.77 10.4L20.47 10.51L19.65 15.92L15.77 13.61zM14.77 13.6L17.52 18.59L12.43 20.59L12.49 16.07zM12 15.2L9.05 20.08L4.78 16.67L8.72 14.46zM9.23 13.6L3.53 13.49L4.35 8.08L8.23 10.39zM9.23 10.4L6.48 5.41L11.57 3.41L11.51 7.93z"/>
    </svg>
  </figure>
  <h1>You have been signed in.</h1>
  <p>You can close this window.</p>
</main>
</body>
</html>
)html";
  // This is safe to return as a view because kPage is static: a page put together in a local
  // string would be gone once the caller read it.
  return kPage;
}

}  // namespace pixmora
