// Builds DOM elements: properties, data- attributes, ARIA attributes and children in one call.
export function h(tag, props = {}, kids = [], data = {}, aria = {}) {
  const node = Object.assign(document.createElement(tag), props);
  Object.assign(node.dataset, data);
  for (const [name, value] of Object.entries(aria)) node.setAttribute(name, value);
  node.append(...kids);
  return node;
}

// Whether the user can reach this element now: drawn, and not under a disabled (inert) page.
export const reachable = (el) => !!el?.isConnected && !el.closest('[inert]') && el.getClientRects().length > 0;
