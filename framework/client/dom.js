// A DOM element with properties, data- attributes and children, in one call.
export function h(tag, props = {}, kids = [], data = {}) {
  const node = Object.assign(document.createElement(tag), props);
  Object.assign(node.dataset, data);
  node.append(...kids);
  return node;
}
