// The screens of the interface, by the id each route and the navigation
// name them with: what the application context and the route table share.
export const SCREENS = [
  'operations',
  'online_users',
  'registered_users',
  'channels',
  'ban_list',
  'link_servers',
  'guild',
  'chat',
  'settings',
] as const;

export type Screen = (typeof SCREENS)[number];
