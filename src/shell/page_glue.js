// Injected by the desktop shell before any page script. Defines window.__veltrinShell, the
// page's transport to the native side, and hands link clicks that would open a new window to
// the system's handler.
(function () {
  'use strict';
  if (window.__veltrinShell || typeof qt === 'undefined' || !qt.webChannelTransport) return;

  var queue = [];
  var native = null;
  var host = {
    settings: Object.freeze(/*VELTRIN_SETTINGS*/{}),
    onmessage: null,
    postMessage: function (text) {
      if (native) native.postMessage(String(text));
      else queue.push(String(text));
    },
  };
  Object.defineProperty(window, '__veltrinShell', { value: host, enumerable: false });

  new QWebChannel(qt.webChannelTransport, function (channel) {
    native = channel.objects.bridge;
    native.message.connect(function (text) {
      if (typeof host.onmessage === 'function') host.onmessage(text);
    });
    var waiting = queue;
    queue = [];
    waiting.forEach(function (text) { native.postMessage(text); });
  });

  var external = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var start = event.target instanceof Element ? event.target : null;
    var link = start && start.closest('a[href], area[href]');
    if (!link) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(link.href, document.baseURI); } catch (e) { return; }
    if (external.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    host.postMessage(JSON.stringify({
      kind: 'framework', id: null, op: 'opener.openUrl', args: { url: url.href },
    }));
  });
})();
