// Polished notes as GitHub-flavoured Markdown. Notes are model output that participants
// can steer, so HTML stays text, a link never navigates the window (http and https open
// outside), and images are never loaded: each shows its alt text.
import type { ReactNode } from 'react';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { api } from '../lib/api';

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

// Raw HTML becomes literal text instead of being dropped or interpreted.
function htmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === 'html') node.type = 'text';
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

export function isExternalLink(href: string | undefined): href is string {
  return !!href && /^https?:/i.test(href);
}

const components: Components = {
  a: ({ href, children }) => (
    <a
      href={href || undefined}
      onClick={(e) => {
        e.preventDefault();
        if (isExternalLink(href)) api.openExternal(href).catch(() => {});
      }}
    >
      {children as ReactNode}
    </a>
  ),
  img: ({ alt }) => <span className="italic text-neutral-500 dark:text-neutral-400">{alt ?? ''}</span>,
};

export function NotesMarkdown({ text }: { text: string }) {
  return (
    <div className="notes">
      <Markdown remarkPlugins={[remarkGfm, htmlAsText]} components={components}>
        {text.trim() === '' ? '_No notes._' : text}
      </Markdown>
    </div>
  );
}
