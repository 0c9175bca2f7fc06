/*
 * Holds two JavaScript texts, one that acts out a captcha SDK and one that does nothing. The first
 * keeps its helpers in a function scope and sets a single global, window.initAliyunCaptcha. A call
 * passes the instance to options.getInstance before the popup opens, so the page has its handle
 * before a click can come. Opening removes an earlier popup with the same id, so repeated show()
 * calls never stack overlays. A click removes the popup before captchaVerifyCallback runs, so a
 * popup that the callback opens stays; certifyId is 16 random bytes written as 32 hex digits, new
 * for each click.
 */
#include "captcha/captcha_script.h"

namespace veltrin::dev {

// Written for the page's browser (Chromium 102) without any build step, so plain ES5.
const std::string_view kSolvingCaptchaScript = R"js((function () {
  'use strict';
  var POPUP_ID = 'veltrin-captcha-standin';

  function randomId() {
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) {
      return ('0' + b.toString(16)).slice(-2);
    }).join('');
  }

  function removePopup() {
    var popup = document.getElementById(POPUP_ID);
    if (popup && popup.parentNode) popup.parentNode.removeChild(popup);
  }

  function showPopup(options) {
    removePopup();
    var overlay = document.createElement('div');
    overlay.id = POPUP_ID;
    overlay.setAttribute('role', 'dialog');
    overlay.style.cssText = 'position:fixed;top:0;left:0;right:0;bottom:0;z-index:2147483647;' +
      'display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,0.45);';
    var card = document.createElement('div');
    card.style.cssText = 'width:320px;padding:24px;border-radius:8px;background:#fff;' +
      'box-shadow:0 8px 24px rgba(0,0,0,0.25);font:14px sans-serif;color:#111;text-align:center;';
    var text = document.createElement('p');
    text.textContent = '拖动滑块完成验证';
    text.style.margin = '0 0 16px';
    var button = document.createElement('button');
    button.type = 'button';
    button.textContent = '完成验证';
    button.style.cssText = 'padding:8px 20px;border:0;border-radius:4px;background:#2563eb;' +
      'color:#fff;cursor:pointer;';
    button.addEventListener('click', function () {
      removePopup();
      var param = JSON.stringify({ sceneId: String(options.SceneId || ''), certifyId: randomId() });
      if (typeof options.captchaVerifyCallback === 'function') options.captchaVerifyCallback(param);
    });
    card.appendChild(text);
    card.appendChild(button);
    overlay.appendChild(card);
    (document.body || document.documentElement).appendChild(overlay);
  }

  window.initAliyunCaptcha = function (options) {
    options = options || {};
    var instance = {
      show: function () { showPopup(options); },
      hide: removePopup,
      destroyCaptcha: removePopup
    };
    if (typeof options.getInstance === 'function') options.getInstance(instance);
    showPopup(options);
    return instance;
  };
})();
)js";

// Valid JavaScript made of one comment, so the browser reports a successful load while
// window.initAliyunCaptcha stays undefined.
const std::string_view kSilentCaptchaScript =
    "/* captcha stand-in: this script defines nothing */\n";

}  // namespace veltrin::dev
