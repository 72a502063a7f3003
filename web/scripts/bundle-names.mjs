// The names of the twelve embedded files. The server's file table and its
// cache policy rely on these exact names; only the font's hash follows its
// content.
export const ENTRY_SCRIPT = 'assets/index.237ef16f52591c99.js';
export const ENTRY_CSS = 'assets/index.94ab5626e31d62f9.css';
export const VIEW_CHUNKS = {
  'ban-list': 'assets/ban-list.88fe87481311b9c8.js',
  channels: 'assets/channels.32ee2e03fd916f45.js',
  guild: 'assets/guild.bf21ee4da95430e6.js',
  'link-servers': 'assets/link-servers.f3729242e7f68527.js',
  'linked-server-manager': 'assets/linked-server-manager.1915c1e37f8f691e.js',
  'live-log-view': 'assets/live-log-view.29b6cc137a2c2ce8.js',
  'online-users': 'assets/online-users.d0237cfcd9c44194.js',
  'registered-users': 'assets/registered-users.21adc02d58b23f9d.js',
};
export const FONT_SOURCE = './node_modules/@fontsource/outfit/files/outfit-latin-600-normal.woff2';
export const fontAssetName = (hash16) => `assets/outfit.${hash16}.woff2`;
export const ENTRY_SCRIPT_LIMIT = 1024 * 1024;

// The page shell, byte for byte (CR LF lines). The icon is inline, so a
// browser never asks the server for /favicon.ico.
export const SHELL = [
  '<!doctype html>',
  '<html lang="en">',
  '<head>',
  '<meta charset="utf-8">',
  '<meta name="viewport" content="width=device-width, initial-scale=1">',
  '<title>Brellix</title>',
  `<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E%3Crect width='16' height='16' rx='3' fill='%232b5797'/%3E%3Cpath d='M5 3h3.5a2.5 2.5 0 0 1 0 5H5zm0 5h4a2.5 2.5 0 0 1 0 5H5z' fill='none' stroke='%23fff' stroke-width='1.6'/%3E%3C/svg%3E">`,
  `<script type="module" crossorigin src="/${ENTRY_SCRIPT}"></script>`,
  `<link rel="stylesheet" crossorigin href="/${ENTRY_CSS}">`,
  '</head>',
  '<body>',
  '<div id="app"></div>',
  '</body>',
  '</html>',
  '',
].join('\r\n');
